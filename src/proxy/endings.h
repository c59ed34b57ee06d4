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
  bool silent = false;  // the keychain has not answered for the sign-in: nothing was ended
  // Not ended on the platform yet, and kept to be ended only for this run
  // (its keychain lives in memory): the sign-out is not complete.
  bool forTheRun = false;
};

// The outcome of one attempt to end a sign-in on the platform.
struct Proxy::revokeOutcome {
  bool ended = false;
  store::Revoke keep;  // the one to keep when it is not ended (with a renewed pair, if any)
  std::optional<Error> err;
};

struct Proxy::unkeptOne {
  store::Revoke rv;
  // Its keychain entry, reserved for it; -1: none yet, in memory for this run.
  int slot = -1;
  // The keychain took `rv` there: a later start finds it. A slot reserved
  // whose write did not answer (or was refused, or holds an earlier pair of
  // it) may hold it or not, and is written again at the next settling.
  bool written = false;
  // Its slot is one a later start reads whatever the keychain's count of the
  // slots in use holds: the slot held it when read, or a write to it went out
  // where a start reads it. Written again (a renewed pair) with no count
  // asked for first.
  bool covered = false;
};

}  // namespace velkora::proxy
