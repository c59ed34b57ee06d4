#include "auth/tokens.h"
#include "http/client.h"
#include "proxy/proxy.h"

namespace velkora::proxy {

void Proxy::lostLine(const Context& ctx) {
  if (!ctx.Done()) Online->Set(false);
}

bool Proxy::Reachable(const Context& ctx) {
  auto [bounded, cancel] = ctx.WithTimeout(reachWait_);
  const std::string base = Base ? Base() : std::string();
  auto resp = Client->Get(bounded, base + "/api/v1/site");
  cancel();
  if (!resp) return false;
  const bool json = resp->Header().Get("Content-Type").starts_with("application/json");
  const bool ok = resp->Status() == 200 && json;
  resp->Close();
  return ok;
}

void Proxy::Probe(const Context& ctx, std::chrono::milliseconds interval) {
  for (;;) {
    const bool ticked = probeWait_ ? probeWait_(ctx, interval) : ctx.Sleep(interval);
    if (!ticked) return;
    Settle(ctx);
    if (!Online->Is()) {
      Online->Set(Reachable(ctx));
      // The sign-ins to end that only this run keeps go as soon as the line
      // is back: the run may close before the next tick.
      if (Online->Is() && Tokens->Known() && endsForTheRun()) {
        background([this](const Context& bg) { RevokePending(bg); });
      }
    }
  }
}

}  // namespace velkora::proxy
