// The parts of the road that are still to come. Each keeps the road whole in
// the simplest sound way: rewrites give the body back, hooks decline, and the
// offline road answers that the platform cannot be reached.
#include "auth/tokens.h"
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

bool Proxy::mustQueue(const Context&, const schoolWrite&) {
  return false;
}

void Proxy::queueSchoolWrite(http::ResponseWriter& w, http::Request&, const schoolWrite&,
                             const std::string&) {
  offlineProblem(w, "You're offline. Try again when you're connected.");
}

void Proxy::schoolSent(const outbox::Item&, std::string_view) {}

std::optional<std::string> Proxy::todaysRegister(const Context&, const http::Request&) {
  return std::nullopt;
}

std::string Proxy::withWaiting(const Context&, const http::Request&, std::string body) {
  return body;
}

}  // namespace velkora::proxy
