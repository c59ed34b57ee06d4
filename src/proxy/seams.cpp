// The parts of the road that are still to come. Each keeps the road whole in
// the simplest sound way: rewrites give the body back, hooks decline, and the
// offline road answers that the platform cannot be reached.
#include <filesystem>
#include <system_error>

#include "auth/tokens.h"
#include "base/format.h"
#include "http/client.h"
#include "proxy/answers.h"
#include "proxy/proxy.h"
#include "store/store.h"

namespace velkora::proxy {

std::optional<schoolWrite> schoolWriteOf(std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

std::string withMessageKey(std::string_view, std::string_view, std::string body) {
  return body;
}

void Proxy::offline(http::ResponseWriter& w, http::Request&, const std::string&) {
  offlineProblem(w, "You're offline. Try again when you're connected.");
}

void Proxy::wipe(const Context& ctx) {
  (void)Tokens->Clear();
  (void)Store->Wipe(ctx.WithoutCancel());
}

void Proxy::refresh(http::ResponseWriter& w, http::Request&) {
  problem(w, 401, "Not signed in on this device.");
}

void Proxy::logout(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(204);
}

std::string Proxy::takeTokens(std::string_view, std::string body) {
  return body;
}

void Proxy::keepServerMarks(const Context&, std::int64_t, std::string_view, std::string_view) {}

Result<void> Proxy::downloadTheory(const Context&, const std::string&, std::int64_t, int) {
  return Fail(Sprintf("unknown download %q", "theory"));
}

bool Proxy::theory(http::ResponseWriter&, http::Request&) {
  return false;
}

bool Proxy::videoPosition(http::ResponseWriter&, http::Request&) {
  return false;
}

const http::Client& Proxy::clientFor(std::string_view) {
  return *Client;
}

bool Proxy::mustQueue(const Context&, const schoolWrite&) {
  return false;
}

void Proxy::queueSchoolWrite(http::ResponseWriter& w, http::Request&, const schoolWrite&,
                             const std::string&) {
  offlineProblem(w, "You're offline. Try again when you're connected.");
}

// The kept videos' one-time sealing is not there yet: nothing to wait for.
Result<void> Proxy::videosSealed(const Context&) {
  return Ok();
}

std::int64_t dirSize(const std::string& dir) {
  if (dir.empty()) return 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  std::int64_t total = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    const auto size = it->file_size(sec);
    if (!sec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

std::string Proxy::withWaiting(const Context&, const http::Request&, std::string body) {
  return body;
}

}  // namespace velkora::proxy
