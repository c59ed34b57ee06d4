#include "navigation/guard.h"

#include <chrono>

namespace velkora::navigation {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Outside(std::string_view address) {
  // Refused before parsing: a line break could split what the browser is
  // handed, whatever the reader makes of it.
  if (address.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  auto u = http::ParseURI(address);
  if (!u) return std::nullopt;
  // The reader lower-cases the scheme.
  bool allowed = u->scheme == "mailto" ||
                 ((u->scheme == "http" || u->scheme == "https") && !u->Host().empty());
  if (!allowed) return std::nullopt;
  return u->String();
}

Guard::Guard(std::shared_ptr<const Clock> clock) : now(clock ? std::move(clock) : DefaultClock()) {}

Guard::~Guard() {
  std::scoped_lock lock(tasksMu);
  tasks.clear();  // each jthread joins as it goes
}

bool Guard::own(const http::URI& u) const {
  if (!Own) return false;
  return equalFold(u.scheme, Own->scheme) && equalFold(u.HostPort(), Own->HostPort());
}

bool Guard::open(const std::string& address) {
  {
    std::scoped_lock lock(mu);
    auto t = now->Steady();
    if (lastOpen && t - *lastOpen < std::chrono::seconds(1)) return false;
    lastOpen = t;
  }
  if (!Open) return true;

  std::scoped_lock lock(tasksMu);
  std::erase_if(tasks, [](const task& t) { return t.done.load(); });
  auto& t = tasks.emplace_back();
  t.thread = std::jthread([fn = Open, address, &done = t.done] {
    fn(address);
    done.store(true);
  });
  return true;
}

void Guard::say(std::string_view message, std::string_view to, bool opened) {
  if (!Log) return;
  Log->Info(message, {{"to", to}, {"opened_in_browser", opened}});
}

bool Guard::Allow(std::string_view address, bool newWindow, bool userInitiated) {
  auto u = http::ParseURI(address);
  if (!u) {
    say("refused a navigation the web view could not name", "", false);
    return false;
  }
  if (!newWindow) {
    if (u->scheme == "about" || u->scheme == "blob" || u->scheme == "data") return true;
    if (own(*u)) return true;
  }
  bool opened = false;
  if (auto normal = Outside(address); normal && userInitiated && !own(*u)) {
    opened = open(*normal);
  }
  say("kept the window on the app's own pages", u->scheme + "://" + u->HostPort(), opened);
  return false;
}

}  // namespace velkora::navigation
