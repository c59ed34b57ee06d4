/*
 * Copies a Status field by field into a JSON object with snake_case keys.
 */
#include "proxy/status.h"

namespace velkora::proxy {

void to_json(json::Json& j, const Status& s) {
  // Replaces whatever j held, so no old key survives.
  j = json::Json::object();
  j["variant"] = s.Variant;
  j["version"] = s.Version;
  j["online"] = s.Online;
  j["waiting"] = s.Waiting;
  j["refused"] = s.Refused;
  j["signed_in"] = s.SignedIn;
  j["durable"] = s.Durable;
  j["update"] = s.Update;
  j["data_reset"] = s.DataReset;
  // A null School still gets its key.
  j["school"] = s.School;
}

}  // namespace velkora::proxy
