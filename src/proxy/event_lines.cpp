#include "proxy/event_lines.h"

#include <algorithm>
#include <span>

namespace velkora::proxy {

void StreamLines(http::ResponseWriter& w, http::Reader& body, const LineRewrite& rewrite,
                 std::size_t longest) {
  longest = std::max<std::size_t>(longest, 1);
  std::string buf;  // buf[pos:] is read and not yet written
  std::size_t pos = 0;
  std::size_t searched = 0;  // buf[pos:searched] holds no line feed
  std::string chunk(kLineReadSize, '\0');
  std::string scratch;
  // Inside a line too long to hold: its bytes go on as they come, up to and
  // including its line feed.
  bool passing = false;
  bool ended = false;
  bool unflushed = false;  // written since the last flush
  auto write = [&](std::string_view bytes) -> bool {
    unflushed = true;
    return static_cast<bool>(w.Write(bytes));
  };
  auto line = [&](std::string_view bytes) -> bool {
    if (passing) return write(bytes);
    return write(rewrite(bytes, scratch));
  };
  for (;;) {
    const auto nl = buf.find('\n', std::max(pos, searched));
    if (nl != std::string::npos) {
      if (!line(std::string_view(buf).substr(pos, nl + 1 - pos))) return;
      passing = false;
      pos = nl + 1;
      continue;
    }
    searched = buf.size();
    if (ended) break;
    if (!passing && buf.size() - pos >= longest) {
      // This line cannot be rewritten whole: what is in hand goes on as it
      // came, and so does the rest of the line.
      passing = true;
    }
    if (passing && pos < buf.size()) {
      if (!write(std::string_view(buf).substr(pos))) return;
      pos = buf.size();
    }
    // No whole line is left in hand: what was written reaches the page before
    // the read that may wait for the next line, even when part of that line
    // has already come.
    if (unflushed) {
      w.Flush();
      unflushed = false;
    }
    buf.erase(0, pos);
    searched -= pos;
    pos = 0;
    // Never more than `longest` bytes in hand, passing or not.
    const std::size_t room = std::min(chunk.size(), longest - buf.size());
    auto n = body.Read(std::span<char>(chunk.data(), room));
    if (!n || *n == 0) {
      ended = true;
      continue;
    }
    buf.append(chunk.data(), *n);
  }
  if (pos < buf.size() && !line(std::string_view(buf).substr(pos))) return;
  if (unflushed) w.Flush();
}

}  // namespace velkora::proxy
