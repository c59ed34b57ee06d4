// A full disk for SQLite on demand: a VFS over the default one that passes
// every call through until it is armed, and then refuses the writes to the
// files under a path (a database, its -wal and its -journal) from the Nth on
// with SQLITE_FULL, as a disk that filled up does. Reads go on working. A
// sweep counts a road's writes once unarmed, then runs it again armed at 1,
// 2, ... in turn.
#pragma once

#include <functional>
#include <string>

namespace velkora::testsupport {

class FailingVfs {
 public:
  // Makes the shim the process's default VFS, so that every database opened
  // afterwards goes through it. Idempotent and safe from any thread; call it
  // before the stores of a test are opened (a file opened earlier is not
  // seen).
  static void Install();

  // From the nth write (xWrite or xTruncate, 1 is the next one; less counts
  // as 1) of a file whose full path begins with `pathPrefix`, that write and
  // every later one under the prefix fail with SQLITE_FULL, until Disarm or
  // the next Arm. Counting starts here. Installs the shim when it is not yet.
  static void Arm(std::string pathPrefix, int n);
  // Under `pathPrefix`, `refuse` decides: it is asked at the first write of
  // each group of writes (those up to a sync: one commit, as a rule) and at
  // every write after one it refused, and a refused write fails with
  // SQLITE_FULL. For a sweep whose steps span more than the store.
  static void ArmWith(std::string pathPrefix, std::function<bool()> refuse);
  // Every call passes through again; Writes and Met keep what the arming saw
  // until the next Arm.
  static void Disarm();
  // The writes under the prefix from Arm (until Disarm), the failed ones
  // included.
  static int Writes();
  // Whether a write failed because of the arming.
  static bool Met();
};

}  // namespace velkora::testsupport
