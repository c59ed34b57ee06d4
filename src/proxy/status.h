// The answer of GET /_desktop/status: what the web client's status bar shows,
// asked for every few seconds. Included by .cpp files only (it holds JSON values).
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace velkora::proxy {

struct Status {
  std::string Variant;
  std::string Version;
  bool Online = false;
  std::int64_t Waiting = 0;  // outbox requests not refused
  std::int64_t Refused = 0;  // outbox requests the platform refused
  bool SignedIn = false;
  bool Durable = false;
  json::Json Update;  // the self-update's report; null when there is no update hook
  bool DataReset = false;
  json::Json School;  // the chosen school; null in the learner edition and while none is chosen
};

// The record with its keys in field order.
void to_json(json::Json& j, const Status& s);

}  // namespace velkora::proxy
