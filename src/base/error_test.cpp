/*
 * Checks that an error keeps its parts findable however it was built. The cases build chains with
 * Errorf, Error::Wrapping and Join, then search them with Is, which compares nodes, and As, which
 * compares the type of the carried value. Texts are compared in full, since a formatted message
 * already holds the texts of the errors it wraps.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace velkora {
namespace {

const Error errSentinel("seal: unreadable with this key");

struct SubjectFull {
  std::int64_t subject;
  int kept;
  int adding;
};

TEST(Error, WrapKeepsTextAndChain) {
  const Error cause("disk full");
  const Error once = Errorf("store %s: %w", "/tmp/x.db", cause);
  const Error twice = Errorf("open: %w", once);
  EXPECT_EQ(once.Text(), "store /tmp/x.db: disk full");
  EXPECT_EQ(twice.Text(), "open: store /tmp/x.db: disk full");
  EXPECT_TRUE(twice.Is(cause));
  EXPECT_TRUE(twice.Is(once));
  EXPECT_FALSE(twice.Is(Error("disk full"))) << "sentinels compare by identity, not text";
}

TEST(Error, SentinelAndTypedThroughTwoWraps) {
  const Error typed = Error::Typed("subject 7 is full", SubjectFull{7, 48, 5});
  const Error wrapped = Errorf("download: %w", Errorf("put: %w", typed));
  // The typed value sits two nodes down; the search passes the wrapping nodes because they carry
  // no detail.
  const auto* full = wrapped.As<SubjectFull>();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->subject, 7);
  EXPECT_EQ(full->kept, 48);
  EXPECT_EQ(full->adding, 5);
  EXPECT_EQ(wrapped.As<int>(), nullptr);

  const Error s = Errorf("cache: %w", Errorf("row 4: %w", errSentinel));
  EXPECT_TRUE(s.Is(errSentinel));
  EXPECT_EQ(s.As<SubjectFull>(), nullptr);
}

TEST(Error, JoinOneALineWithPartsReachable) {
  const Error a("variant must be quenlo or drassin");
  const Error b = Errorf("api: %w", errSentinel);
  const Error c = Error::Typed("third", SubjectFull{1, 2, 3});
  const Error joined = Join({a, b, c});
  EXPECT_EQ(joined.Text(),
            "variant must be quenlo or drassin\napi: seal: unreadable with this key\nthird");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(errSentinel));
  ASSERT_NE(joined.As<SubjectFull>(), nullptr);
  const Error outer = Errorf("this build is incomplete: %w", joined);
  EXPECT_TRUE(outer.Is(errSentinel));
  // One error comes back with its own node, so == holds; a wrap would have made a new node.
  EXPECT_EQ(Join({a}), a);
}

TEST(Error, LongChainsDoNotRecurse) {
  Error e = errSentinel;
  // Teardown is exercised too: when e goes out of scope, 100000 nodes are released, which would
  // nest that many destructor calls if the chain were not flattened.
  for (int i = 0; i < 100000; ++i) e = Error::Wrapping("w", {e});
  EXPECT_TRUE(e.Is(errSentinel));
}

TEST(Error, ResultCarriesTheError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("x: %w", errSentinel));
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  ASSERT_FALSE(f(false));
  EXPECT_TRUE(f(false).error().Is(errSentinel));
}

}  // namespace
}  // namespace velkora
