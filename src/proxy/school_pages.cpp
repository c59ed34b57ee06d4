// School writes on the pages that show them: waiting writes laid over a page,
// today's register while offline, and a delivered write folded into the kept
// page. Still to be built: pages pass through unchanged.
#include "proxy/school_writes.h"

#include "proxy/proxy.h"

namespace velkora::proxy {

void Proxy::schoolSent(const outbox::Item&, std::string_view) {}

std::optional<std::string> Proxy::todaysRegister(const Context&, const http::Request&) {
  return std::nullopt;
}

std::string Proxy::withWaiting(const Context&, const http::Request&, std::string body) {
  return body;
}

}  // namespace velkora::proxy
