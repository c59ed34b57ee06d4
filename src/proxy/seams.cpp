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

void Proxy::schoolSent(const outbox::Item&, std::string_view) {}

void Proxy::theorySent(const outbox::Item&, std::string_view) {}

std::optional<std::string> Proxy::todaysRegister(const Context&, const http::Request&) {
  return std::nullopt;
}

std::string Proxy::withWaiting(const Context&, const http::Request&, std::string body) {
  return body;
}

}  // namespace velkora::proxy
