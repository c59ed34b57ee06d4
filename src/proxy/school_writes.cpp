// School writes on their way out: the message's client key, which requests
// are school writes, and queueing them. Still to be built: nothing is a school
// write yet, so every request is forwarded as it stands.
#include "proxy/school_writes.h"

#include "http/client.h"
#include "proxy/answers.h"
#include "proxy/proxy.h"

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

}  // namespace velkora::proxy
