/*
 * Runs real stores over the shim VFS and checks that refused writes surface as a full disk, leave
 * earlier data intact and are counted correctly. The arming and its counters are shared by the
 * whole process, so the order matters: install the shim, open the store, prepare its data, arm,
 * run the operation, disarm, then verify. Results are checked twice where it counts, through the
 * open store and again after reopening the file.
 */
#include "support/failing_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testutil.h"

namespace velkora::testsupport {
namespace {

using store::Bytes;
using store::Store;
using store::testing::FakeSecrets;
using store::testing::TempDir;

const Context bg = Context::Background();

// Disarming in TearDown matters because a failed ASSERT leaves a test body early, and the arming
// would otherwise carry over into the next test.
class FailingVfsTest : public ::testing::Test {
 protected:
  void SetUp() override { FailingVfs::Install(); }
  void TearDown() override { FailingVfs::Disarm(); }
};

// A failed open is recorded here without ending the test; callers must check for null before using
// the store.
std::unique_ptr<Store> mustOpen(const std::string& path, std::shared_ptr<FakeSecrets> secrets) {
  auto s = Store::Open(path, std::move(secrets));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// A failed read gives "(unreadable)", which keeps it distinct from the empty string that the tests
// expect for a key not set.
std::string setting(Store& s, std::string_view key) {
  return s.Setting(bg, key).value_or("(unreadable)");
}

TEST_F(FailingVfsTest, IsTheDefaultVfsOnceAndPassesEverythingUnarmed) {
  // SetUp has installed the shim already; this second call must change nothing.
  FailingVfs::Install();
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  ASSERT_NE(vfs, nullptr);
  EXPECT_STREQ(vfs->zName, "velkora-failing");
  // Registered once: the default VFS it wraps is the next one.
  int ours = 0;
  // SQLite keeps its VFSes in a linked list with the default at the head, so the walk starts at
  // the shim itself and a single registration counts 1.
  for (sqlite3_vfs* v = vfs; v != nullptr; v = v->pNext)
    ours += std::string(v->zName) == vfs->zName;
  EXPECT_EQ(ours, 1);

  TempDir dir;
  // Store::Open checks that the file uses write-ahead logging.
  auto s = mustOpen(dir.File("velkora.db"), std::make_shared<FakeSecrets>());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetSetting(bg, "a", "1"));
  EXPECT_EQ(setting(*s, "a"), "1");
  // Closing and reopening makes the next read come from the file rather than from the first
  // store's state.
  ASSERT_TRUE(s->Close());
  auto again = mustOpen(dir.File("velkora.db"), std::make_shared<FakeSecrets>());
  ASSERT_TRUE(again);
  EXPECT_EQ(setting(*again, "a"), "1");
}

TEST_F(FailingVfsTest, AnArmedWriteFailsAsAFullDiskAndLosesNothing) {
  TempDir dir;
  const std::string path = dir.File("velkora.db");
  auto s = mustOpen(path, std::make_shared<FakeSecrets>());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetSetting(bg, "a", "1"));

  // Armed after the first setting is in, so "a" is the data that must survive. The final slash
  // confines the prefix to this folder.
  FailingVfs::Arm(dir.Path() + "/", 1);
  EXPECT_EQ(FailingVfs::Writes(), 0);
  EXPECT_FALSE(FailingVfs::Met());
  auto r = s->SetSetting(bg, "b", "2");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("the disk is full"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(FailingVfs::Met());
  // A lower bound, because SQLite may attempt further writes after the first refusal, and refused
  // ones count too.
  EXPECT_GE(FailingVfs::Writes(), 1);
  // Later writes fail too; reads go on.
  const int writes = FailingVfs::Writes();
  EXPECT_FALSE(s->SetSetting(bg, "c", "3"));
  EXPECT_GT(FailingVfs::Writes(), writes);
  EXPECT_EQ(setting(*s, "a"), "1");
  // The refused setting reads as not set: its transaction left nothing visible behind.
  EXPECT_EQ(setting(*s, "b"), "");

  FailingVfs::Disarm();
  // What the arming saw stays until the next Arm.
  EXPECT_TRUE(FailingVfs::Met());
  const int seen = FailingVfs::Writes();
  ASSERT_TRUE(s->SetSetting(bg, "b", "2"));
  // With the arming off, writes reach the disk without touching the counter.
  EXPECT_EQ(FailingVfs::Writes(), seen);
  ASSERT_TRUE(s->Close());
  auto again = mustOpen(path, std::make_shared<FakeSecrets>());
  ASSERT_TRUE(again);
  EXPECT_EQ(setting(*again, "a"), "1");
  EXPECT_EQ(setting(*again, "b"), "2");
  EXPECT_EQ(setting(*again, "c"), "");
}

TEST_F(FailingVfsTest, FilesOutsideThePrefixAreNeitherCountedNorFailed) {
  TempDir armed, other;
  auto a = mustOpen(armed.File("velkora.db"), std::make_shared<FakeSecrets>());
  auto b = mustOpen(other.File("velkora.db"), std::make_shared<FakeSecrets>());
  ASSERT_TRUE(a && b);
  FailingVfs::Arm(armed.Path() + "/", 1);
  // The store outside the prefix writes first, so a count of 0 shows that its files are passed
  // over, not merely let through.
  ASSERT_TRUE(b->SetSetting(bg, "k", "v"));
  EXPECT_EQ(FailingVfs::Writes(), 0);
  EXPECT_FALSE(FailingVfs::Met());
  EXPECT_FALSE(a->SetSetting(bg, "k", "v"));
  EXPECT_TRUE(FailingVfs::Met());
  // A prefix of a folder's name is not that folder's sibling.
  FailingVfs::Arm(other.Path(), 1);
  // The prefix is compared as plain text: without a final slash it still matches the files in the
  // folder, while "-not/" departs from their path right after the folder's name.
  EXPECT_FALSE(b->SetSetting(bg, "k", "w"));
  FailingVfs::Arm(other.Path() + "-not/", 1);
  EXPECT_TRUE(b->SetSetting(bg, "k", "w"));
  EXPECT_EQ(FailingVfs::Writes(), 0);
}

// A store operation on a fresh store in `dir`, with what it needs there.
struct Road {
  std::string name;
  // Run before arming: what must be there afterwards.
  std::function<void(Store&)> before;
  std::function<Result<void>(Store&)> op;
  // Whether the operation's effect is there (and what `before` made).
  std::function<bool(Store&)> done;
  std::function<bool(Store&)> kept;
};

std::vector<Road> roads() {
  return {
      {"a setting", [](Store& s) { ASSERT_TRUE(s.SetSetting(bg, "kept", "1")); },
       [](Store& s) { return s.SetSetting(bg, "new", "2"); },
       [](Store& s) { return setting(s, "new") == "2"; },
       [](Store& s) { return setting(s, "kept") == "1"; }},
      {"a sealed page",
       [](Store& s) {
         // An ASSERT here ends just this lambda, which must therefore return void.
         ASSERT_TRUE(s.Unlock(bg));
         ASSERT_TRUE(s.PutCache(bg, "/kept",
                                store::Cached{.Status = 200,
                                              .ContentType = "text/plain",
                                              .ETag = "",
                                              .Body = Bytes{1, 2, 3},
                                              .At = 0}));
       },
       [](Store& s) {
         return s.PutCache(bg, "/new",
                           store::Cached{.Status = 200,
                                         .ContentType = "text/plain",
                                         .ETag = "e1",
                                         .Body = Bytes(5000, 7),
                                         .At = 0});
       },
       [](Store& s) {
         auto c = s.Cache(bg, "/new");
         // A failed read, a missing page and a wrong body all count as not done.
         return c && *c && (*c)->Body == Bytes(5000, 7);
       },
       [](Store& s) {
         auto c = s.Cache(bg, "/kept");
         return c && *c && (*c)->Body == Bytes{1, 2, 3};
       }},
  };
}

// The sweep the VFS is for: a road's writes counted once unarmed, then the
// road run afresh failing at each of them, and once more past the last.
TEST_F(FailingVfsTest, ARoadFailsAtEachOfItsWritesAndPassesPastTheLast) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    // One object for the whole road, so a store reopened below gets the same secrets as the one
    // that wrote the page.
    auto secrets = std::make_shared<FakeSecrets>();
    const auto fresh = [&](TempDir& dir) {
      auto s = mustOpen(dir.File("velkora.db"), secrets);
      if (s) road.before(*s);
      return s;
    };
    int k = 0;
    {
      TempDir dir;
      auto s = fresh(dir);
      ASSERT_TRUE(s);
      // The write number stays below INT_MAX, so each write is counted and none refused.
      FailingVfs::Arm(dir.Path() + "/", INT_MAX);
      ASSERT_TRUE(road.op(*s));
      FailingVfs::Disarm();
      k = FailingVfs::Writes();
      EXPECT_FALSE(FailingVfs::Met());
    }
    // With a count of 0 the loop below would run just its passing case and prove nothing about
    // failures.
    ASSERT_GT(k, 0);
    // If k is 3, the runs armed at 1, 2 and 3 must fail and the one armed at 4 must pass with
    // exactly 3 writes.
    for (int n = 1; n <= k + 1; ++n) {
      SCOPED_TRACE("armed at write " + std::to_string(n) + " of " + std::to_string(k));
      TempDir dir;
      auto s = fresh(dir);
      ASSERT_TRUE(s);
      FailingVfs::Arm(dir.Path() + "/", n);
      auto r = road.op(*s);
      // Disarmed before any check, so that the checks, the close and the retry work on a healthy
      // disk; the counters keep their values.
      FailingVfs::Disarm();
      if (n > k) {
        EXPECT_TRUE(r) << r.error().Text();
        EXPECT_FALSE(FailingVfs::Met());
        EXPECT_EQ(FailingVfs::Writes(), k);
        EXPECT_TRUE(road.done(*s));
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("the disk is full"), std::string::npos) << r.error().Text();
      EXPECT_TRUE(FailingVfs::Met());
      EXPECT_GE(FailingVfs::Writes(), n);
      // Nothing lost, nothing half-done; and once the disk takes writes
      // again the road goes through.
      EXPECT_TRUE(road.kept(*s));
      EXPECT_FALSE(road.done(*s));
      // The same two checks follow on a reopened store, to catch a half-done change that shows up
      // when the file is read afresh.
      ASSERT_TRUE(s->Close());
      s = mustOpen(dir.File("velkora.db"), secrets);
      ASSERT_TRUE(s);
      EXPECT_TRUE(road.kept(*s));
      EXPECT_FALSE(road.done(*s));
      ASSERT_TRUE(road.op(*s));
      EXPECT_TRUE(road.done(*s));
    }
  }
}

// Each thread has its own database, but all of them share the shim's one counter. Lost increments
// would show as a total below the expected one: if a store alone made 20 writes, four must make
// 80.
TEST_F(FailingVfsTest, WritesFromManyThreadsAreAllCounted) {
  const int stores = 4, rounds = 10;
  // The writes of one store's rounds, counted alone.
  const auto rounds_of = [&](Store& s) {
    for (int i = 0; i < rounds; ++i) {
      EXPECT_TRUE(s.SetSetting(bg, "k" + std::to_string(i), "v"));
    }
  };
  int alone = 0;
  {
    TempDir dir;
    auto s = mustOpen(dir.File("velkora.db"), std::make_shared<FakeSecrets>());
    ASSERT_TRUE(s);
    FailingVfs::Arm(dir.Path() + "/", INT_MAX);
    rounds_of(*s);
    // Read before the store goes out of scope, so writes made while closing it are left out.
    alone = FailingVfs::Writes();
  }
  ASSERT_GT(alone, 0);
  TempDir dir;
  std::vector<std::unique_ptr<Store>> open;
  for (int i = 0; i < stores; ++i) {
    open.push_back(mustOpen(dir.File("velkora-" + std::to_string(i) + ".db"),
                            std::make_shared<FakeSecrets>()));
    ASSERT_TRUE(open.back());
  }
  // Arming again resets the counter, and doing so after the opens keeps their writes out of the
  // total.
  FailingVfs::Arm(dir.Path() + "/", INT_MAX);
  std::vector<std::thread> pool;
  // The threads borrow raw pointers; the vector owns the stores and outlives the joins.
  for (auto& s : open) pool.emplace_back([&, p = s.get()] { rounds_of(*p); });
  for (auto& th : pool) th.join();
  EXPECT_EQ(FailingVfs::Writes(), stores * alone);
  EXPECT_FALSE(FailingVfs::Met());
}

}  // namespace
}  // namespace velkora::testsupport
