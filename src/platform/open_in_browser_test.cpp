// openInBrowser for real: a throwaway desktop registers a handler for https
// and mailto whose program writes the arguments it got to a file.
#include "platform/open_in_browser.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::platform {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The desktop's folders are read once per process by GIO, so the whole
// throwaway desktop is set up before the first test of this binary.
class ThrowawayDesktop : public ::testing::Environment {
 public:
  static inline fs::path root;
  static inline fs::path out;

  void SetUp() override {
    root = fs::temp_directory_path() / ("velkora-open-" + std::to_string(::getpid()));
    fs::remove_all(root);
    out = root / "args";
    fs::path program = root / "bin" / "record-args";
    // Each argument ends with a NUL, so that blanks and line feeds inside one show.
    writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" +
                           out.string() + ".part\"\nmv \"" + out.string() + ".part\" \"" +
                           out.string() + "\"\n");
    fs::permissions(program, fs::perms::owner_all);
    writeFile(
        root / "data" / "applications" / "velkora-record.desktop",
        "[Desktop Entry]\nType=Application\nName=Record\nExec=" + program.string() +
            " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n");
    writeFile(root / "config" / "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=velkora-record.desktop\n"
              "x-scheme-handler/mailto=velkora-record.desktop\n");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "velkora-test", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override { fs::remove_all(root); }
};

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new ThrowawayDesktop);

// The arguments the handler's program got, once it has written them.
std::vector<std::string> argumentsReceived() {
  const fs::path& out = ThrowawayDesktop::out;
  for (int i = 0; i < 1000 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string raw = readFile(out);
  fs::remove(out);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
    args.push_back(raw.substr(start, end - start));
  return args;
}

TEST(OpenInBrowser, TheAddressArrivesAsOneArgumentUnchanged) {
  const std::string addresses[] = {
      "https://example.org/a%20b?q=it's&x=\"quoted\"",
      "https://example.org/path;rm -rf x;$(touch pwned)`id`?a=1&b=2",
      "mailto:someone@example.org?subject=a b; $(x)",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    auto r = openInBrowser(address);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    std::vector<std::string> args = argumentsReceived();
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], address);
  }
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(ThrowawayDesktop::root / "pwned"));
}

TEST(OpenInBrowser, AnAddressWithNoHandlerIsAnError) {
  auto r = openInBrowser("velkora-no-such-scheme://x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("open in browser: ")) << r.error().Text();
  EXPECT_FALSE(openInBrowser(std::string("https://example.org/\0x", 23)).has_value());
}

}  // namespace
}  // namespace velkora::platform
