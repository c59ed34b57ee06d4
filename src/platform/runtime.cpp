/*
 * Decides at start whether the web runtime is recent enough and, if not, tells the user.
 * webview2Ready drives it: it probes the installed version, compares it with the minimum, builds
 * the texts, asks through a task dialog or a plain box, and opens the download page if the user
 * wants it. Probe, dialogs and opener come in through RuntimeCheck, so the same path serves either
 * runtime's names.
 */
#include "platform/runtime.h"

#include <webkit2/webkit2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "instance/messages.h"
#include "platform/open_in_browser.h"

namespace velkora::platform {

namespace {

using Version = std::array<std::uint64_t, 4>;

// Four dot-separated numbers at most, missing ones 0; nothing else.
std::optional<Version> parseVersion(std::string_view text) {
  Version v{};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    // A dot after the fourth number leads here: "94.0.992.31.1" has no slot for its fifth part and
    // is unreadable.
    if (part == v.size()) return std::nullopt;
    std::size_t end = text.find('.', start);
    std::string_view digits = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (digits.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v[part]);
    // from_chars stops at the first non-digit without an error, so "31 beta" is caught only by the
    // pointer; a minus sign or a number too big for 64 bits is caught by ec.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    ++part;
    if (end == std::string_view::npos) return v;
    start = end + 1;
  }
}

constexpr int kGetButton = 100;
constexpr int kCloseButton = 101;

}  // namespace

RuntimeNames WebView2Names() {
  return {"Microsoft Edge WebView2",
          "WebView2",
          "from Microsoft",
          "Microsoft",
          std::string(kMinimumWebView2),
          "https://go.microsoft.com/fwlink/p/?LinkId=2124703"};
}

RuntimeNames WebKitGTKNames() {
  return {"WebKitGTK",
          "WebKitGTK",
          "with your package manager",
          "WebKitGTK",
          std::string(kMinimumWebKitGTK),
          "https://webkitgtk.org/"};
}

DialogTexts dialogTexts(const RuntimeNames& names, std::string_view title, bool tooOld) {
  DialogTexts t;
  t.Caption = std::string(title);
  t.Instruction = "velkora needs " + names.Product;
  std::string then = ", then open " + std::string(title) + " again.";
  t.Content = tooOld ? "The " + names.Short + " on this computer is too old. Install the latest " +
                           names.Source + then
                     : "Install it " + names.Source + then;
  t.Get = "Get " + names.Short;
  t.Close = "Close";
  t.Extra = "OK opens " + names.Publisher + "'s download page.";
  return t;
}

std::string LoadedWebKitGTKVersion() {
  return Sprintf("%d.%d.%d", webkit_get_major_version(), webkit_get_minor_version(),
                 webkit_get_micro_version());
}

bool webview2Usable(std::string_view installed, std::string_view minimum) {
  // Has to come before the parsing: an unreadable version counts as usable, an empty one must not.
  if (installed.empty()) return false;
  auto have = parseVersion(installed);
  auto need = parseVersion(minimum);
  if (!have || !need) return true;  // a version the comparison cannot read does not stop the start
  return *have >= *need;
}

Result<int> taskDialog(Dialog& dialog, const DialogTexts& texts) {
  TaskConfig config{texts.Caption,
                    texts.Instruction,
                    texts.Content,
                    {{kGetButton, texts.Get}, {kCloseButton, texts.Close}},
                    kGetButton};
  return dialog.Task(config);
}

bool askForWebView2(Dialog& dialog, const DialogTexts& texts) {
  auto chosen = taskDialog(dialog, texts);
  // An answer from the task dialog is final, whatever its number; only an error from it leads on
  // to the box.
  if (chosen) return *chosen == kGetButton;
  std::string text = texts.Instruction + "\n\n" + texts.Content + "\n\n" + texts.Extra;
  return dialog.MessageBox(texts.Caption, text, kOkCancelWarning) == kIDOK;
}

RuntimeCheck RuntimeCheck::System() {
  return {WebKitGTKNames(), []() -> Result<std::string> { return LoadedWebKitGTKVersion(); },
          GtkDialogs(), openInBrowser};
}

bool webview2Ready(std::string_view title, logging::Logger& log, const RuntimeCheck& check) {
  auto installed = check.Probe();
  if (!installed) {
    log.Warn(Sprintf(instance::messages::kRuntimeUnchecked, check.Names.Short),
             {{"err", installed.error()}});
    return true;
  }
  if (webview2Usable(*installed, check.Names.Minimum)) return true;
  log.Warn(Sprintf(instance::messages::kRuntimeMissing, check.Names.Short),
           {{"installed", *installed}, {"needs", check.Names.Minimum}});
  // A version that was found but failed the comparison is too old; an empty one means the runtime
  // is missing.
  DialogTexts texts = dialogTexts(check.Names, title, !installed->empty());
  if (!askForWebView2(*check.Dialogs, texts)) return false;
  if (auto opened = check.Open(check.Names.DownloadURL); !opened)
    log.Error(Sprintf(instance::messages::kRuntimeDownloadFailed, check.Names.Short),
              {{"err", opened.error()}});
  // The start ends even after the page has opened, since the runtime still has to be installed.
  return false;
}

}  // namespace velkora::platform
