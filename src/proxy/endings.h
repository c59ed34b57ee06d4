// The records of the sign-ins' endings inside the proxy: what an ending left
// behind, and a sign-in to end that the store could not keep.
#pragma once

#include <optional>

#include "proxy/proxy.h"
#include "store/records.h"

namespace velkora::proxy {

struct Proxy::ending {
  std::optional<store::Revoke> kept;  // to end on the platform; absent: nobody was signed in
  bool recorded = true;               // a later start knows that it ended
  bool closed = false;                // what the person kept stays closed: its wipe is owed
};

struct Proxy::unkeptOne {
  store::Revoke rv;
  int slot = -1;  // its keychain entry; -1: none yet, in memory for this run
};

}  // namespace velkora::proxy
