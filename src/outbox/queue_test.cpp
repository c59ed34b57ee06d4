/*
 * Exercises the queue's operations against a real store file, comparing the raw table rows with
 * what the outbox's own lists and counts report. Most cases put rows through the outbox, bend them
 * with plain SQL into states such as refused or sealed under another key, and then check each
 * reader. Where it matters, a pass is run with Flush and the scripted sender shows what went out.
 * Time moves only when a test advances the fake clock, so leases and creation times can be
 * compared exactly. The last test checks the compacting of bodies alone, without a store.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox/outbox.h"
#include "outbox/outbox_testing.h"
#include "seal/key.h"
#include "store/cells.h"

namespace velkora::outbox {
namespace {

using namespace std::chrono_literals;
using testing::OutboxTest;
using testing::RawRow;

class Queue : public OutboxTest {
 protected:
  // Marks the row of `dedupe` refused, as a pass would have.
  void MakeRefused(std::string_view dedupe) {
    // Each value differs from that of a fresh row, so a test can tell a row that was truly
    // replaced from one that kept some of its old columns.
    Exec(
        "UPDATE outbox SET refused = 1, attempts = 3, last_error = 'Gone', next_at = 99 "
        "WHERE dedupe = ?",
        {dedupe});
  }

  // Puts a row whose body is sealed under another key, as after the data key
  // changed.
  void PutForeign(std::string_view kind, std::string_view path, std::string_view dedupe) {
    // Settle the store's own key first: its first settling seals whatever
    // does not open with it, which would wrap this row once more.
    ASSERT_TRUE(st->DataKey(ctx).has_value());
    auto other = seal::ParseKey(*seal::Generate());
    ASSERT_TRUE(other.has_value());
    // The associated data is the right one for this row, so the key alone is what keeps the body
    // from opening.
    const store::Bytes body = other->Seal(store::OutboxAD(dedupe), store::bytesOf("{}"));
    // Plain SQL is used because the outbox's Put would seal with the store's own key. With next_at
    // 0 the row is due for the next pass.
    Exec(
        "INSERT INTO outbox (kind, method, path, body, dedupe, next_at, created_at) "
        "VALUES (?, 'POST', ?, ?, ?, 0, ?)",
        {kind, path, body, dedupe, st->Now()});
  }

  // A failed list is recorded as a test failure here and then read as empty, so a comparison with
  // an empty list cannot hide it.
  std::vector<std::string> Keys(const Result<std::vector<Item>>& items) {
    EXPECT_TRUE(items.has_value()) << items.error().Text();
    std::vector<std::string> keys;
    if (items) {
      for (const Item& it : *items) keys.push_back(it.Dedupe);
    }
    return keys;
  }
};

// Runs both modes of Put against no row, a waiting row and a refused row. Each case has a dedupe
// key of its own, so the cases share one table without touching each other.
TEST_F(Queue, PutModes) {
  struct Case {
    std::string name;
    bool replace;
    enum { None, Waiting, Refused } before;
    bool wantNew;  // the new request stands (else the first one stays as it was)
  } cases[] = {
      {"replace_nothing", true, Case::None, true},
      {"replace_waiting", true, Case::Waiting, true},
      {"replace_refused", true, Case::Refused, true},
      {"ignore_nothing", false, Case::None, true},
      {"ignore_waiting", false, Case::Waiting, false},
      {"ignore_refused", false, Case::Refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k:" + c.name;
    std::optional<RawRow> first;
    if (c.before != Case::None) {
      Put("clock", "/api/old", R"({"v":1})", key);
      if (c.before == Case::Refused) MakeRefused(key);
      // Taken after the row was marked refused, so the ignoring cases compare against the refused
      // state and not the fresh one.
      first = Row(key);
    }
    // Moving the clock makes created_at tell the new row from the old one.
    clock->Advance(7s);
    Put("clock", "/api/new", R"({"v":2})", key, c.replace);
    const std::optional<RawRow> now = Row(key);
    ASSERT_TRUE(now.has_value());
    // The full key serves as the prefix. No case name begins with another, so at most one row can
    // match.
    auto listed = box->WaitingFor(ctx, key);
    ASSERT_TRUE(listed.has_value());
    if (c.wantNew) {
      if (first) {
        // Replacing inserts a new row, so it moves behind the rows already queued instead of
        // keeping its place.
        EXPECT_GT(now->id, first->id);
      }
      EXPECT_EQ(now->path, "/api/new");
      EXPECT_EQ(now->attempts, 0);
      EXPECT_EQ(now->last_error, "");
      EXPECT_EQ(now->refused, 0);
      EXPECT_EQ(now->next_at, 0);
      EXPECT_EQ(now->created_at, st->Now());
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].Body, R"({"v":2})");
      EXPECT_EQ((*listed)[0].CreatedAt, st->Now());
    } else {
      // All columns are compared, the sealed body included: an ignored Put must not reseal the row
      // or lift its refusal.
      EXPECT_EQ(*now, *first);
    }
  }
  // Six cases leave six rows: a replaced row does not linger beside its successor.
  EXPECT_EQ(Rows().size(), 6u);
}

TEST_F(Queue, BodiesAreSealedUnderTheirKeyAndAnEmptyOneStaysPresent) {
  Put("clock", "/api/c", R"({"secret":"marker-7731"})", "clock:1");
  Put("clock", "/api/c", "", "clock:2");
  const RawRow full = *Row("clock:1");
  const RawRow empty = *Row("clock:2");
  // Reads the raw cell, before any opening, to show that the text is not on disk in the clear.
  EXPECT_EQ(std::string(full.body.begin(), full.body.end()).find("marker-7731"), std::string::npos);
  // Sealing an empty body still yields 29 bytes, so the cell is never empty and can be told from a
  // missing one.
  EXPECT_EQ(empty.body.size(), 29u);
  auto key = st->DataKey(ctx);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->Open(store::OutboxAD("clock:1"), full.body).has_value());
  // The right key with another row's dedupe must fail, so a body moved between rows does not open.
  EXPECT_FALSE(key->Open(store::OutboxAD("clock:2"), full.body).has_value());

  auto items = box->WaitingFor(ctx, "clock:");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Body, R"({"secret":"marker-7731"})");
  // A Body that is present but empty means an empty request; an unset one means a row that did not
  // open.
  ASSERT_TRUE((*items)[1].Body.has_value());
  EXPECT_EQ(*(*items)[1].Body, "");
}

TEST_F(Queue, PutLeasedHoldsTheRowUntilTheLeaseEndsOrRelease) {
  ASSERT_TRUE(box->PutLeased(ctx, "theory", "POST", "/api/t", "{}", "theory:a", 180s));
  ASSERT_TRUE(box->PutLeased(ctx, "theory", "POST", "/api/t", "{}", "theory:b", 180s));
  const RawRow a = *Row("theory:a");
  // 180 s is 180'000 ms after the fixture's start.
  EXPECT_EQ(a.next_at, kStart + 180'000);
  // A second lease of the same key changes nothing.
  clock->Advance(1s);
  // Kind, method, path and lease all differ from the first call. Had the lease been taken, the row
  // would be due at kStart + 2'000.
  ASSERT_TRUE(box->PutLeased(ctx, "other", "PUT", "/api/x", "{}", "theory:a", 1s));
  EXPECT_EQ(*Row("theory:a"), a);

  // Leased rows count as waiting and are listed, yet a pass sends none of them.
  EXPECT_EQ(Count().Waiting, 2);
  EXPECT_EQ(box->Flush(ctx), 0);
  EXPECT_TRUE(sender.Calls().empty());
  EXPECT_EQ(Keys(box->WaitingFor(ctx, "theory:")),
            (std::vector<std::string>{"theory:a", "theory:b"}));

  // Releasing one key leaves the other's lease alone, and releasing an unknown key succeeds.
  ASSERT_TRUE(box->Release(ctx, "theory:b"));
  ASSERT_TRUE(box->Release(ctx, "theory:missing"));
  EXPECT_EQ(box->Flush(ctx), 1);
  EXPECT_EQ(SentKeys(), std::vector<std::string>{"theory:b"});

  // 1 s and 179 s make 180 s, exactly the end of the lease: a row is due from that very
  // millisecond on.
  clock->Advance(179s);
  EXPECT_EQ(box->Flush(ctx), 1);
  EXPECT_EQ(SentKeys(), (std::vector<std::string>{"theory:b", "theory:a"}));
}

// `join` records each pair it is given, so the size of `merges` shows whether a step merged at
// all. The steps build on one another and must stay in this order.
TEST_F(Queue, PutMergedCases) {
  std::vector<std::pair<std::string, std::string>> merges;
  Merge join = [&](std::string_view old, std::string_view fresh) -> Result<std::string> {
    merges.emplace_back(old, fresh);
    return std::string(old) + "+" + std::string(fresh);
  };
  Merge broken = [&](std::string_view, std::string_view) -> Result<std::string> {
    return Fail("the sheets do not agree");
  };

  // No row: the body goes in as given.
  ASSERT_TRUE(box->PutMerged(ctx, "sheet", "PUT", "/api/s/1", "A", "sheet:1", join));
  EXPECT_TRUE(merges.empty());
  const RawRow first = *Row("sheet:1");

  // A waiting row that opens: merged, one row, a larger id, attempts reset.
  Exec("UPDATE outbox SET attempts = 2, last_error = 'Bad Gateway', next_at = 5 WHERE id = ?",
       {first.id});
  // As in PutModes, the advance lets created_at show that the row was written anew. The update
  // above gives it attempts, an error and a wait that must all be gone afterwards.
  clock->Advance(3s);
  ASSERT_TRUE(box->PutMerged(ctx, "sheet", "PUT", "/api/s/1", "B", "sheet:1", join));
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0], (std::pair<std::string, std::string>{"A", "B"}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].id, first.id);
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[0].last_error, "");
  EXPECT_EQ(rows[0].next_at, 0);
  EXPECT_EQ(rows[0].created_at, st->Now());
  auto items = box->WaitingFor(ctx, "sheet:1");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Body, "A+B");

  // A failing merge leaves the old row exactly as it was.
  const RawRow before = *Row("sheet:1");
  // The merge's own error must come back to the caller unchanged, and "C" must leave no trace in
  // the table.
  auto failed = box->PutMerged(ctx, "sheet", "PUT", "/api/s/1", "C", "sheet:1", broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "the sheets do not agree");
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0], before);

  // Only a refused row: dropped unmerged, the new body queued as it is.
  MakeRefused("sheet:1");
  ASSERT_TRUE(box->PutMerged(ctx, "sheet", "PUT", "/api/s/1", "D", "sheet:1", join));
  // Still the one merge from "B": the refused row was not offered to `join`.
  EXPECT_EQ(merges.size(), 1u);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].refused, 0);
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[0].last_error, "");
  items = box->WaitingFor(ctx, "sheet:1");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Body, "D");

  // A waiting row that does not open: the new body goes in unmerged.
  PutForeign("sheet", "/api/s/2", "sheet:2");
  ASSERT_TRUE(box->PutMerged(ctx, "sheet", "PUT", "/api/s/2", "E", "sheet:2", join));
  // The foreign row cannot be opened, so there is no old text to merge and the count stays at one.
  EXPECT_EQ(merges.size(), 1u);
  items = box->WaitingFor(ctx, "sheet:2");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Body, "E");
}

TEST_F(Queue, MergeRunsInsideTheTransactionAndCannotReachTheStore) {
  Put("register", "/api/r", "old", "register:1");
  bool inside = false;
  Merge probe = [&](std::string_view old, std::string_view fresh) -> Result<std::string> {
    // `inside` starts out false, so the test also fails if the merge is never called.
    inside = st->Database().HeldByThisThread();
    return std::string(old) + std::string(fresh);
  };
  ASSERT_TRUE(box->PutMerged(ctx, "register", "PUT", "/api/r", "new", "register:1", probe));
  EXPECT_TRUE(inside);
}

TEST_F(Queue, RemoveForgetAndReconnected) {
  Put("clock", "/api/c", "{}", "a");
  Put("clock", "/api/c", "{}", "b");
  Put("clock", "/api/c", "{}", "c");
  Put("clock", "/api/c", "{}", "d");
  // The ids are read before anything is deleted, since Forget goes by id while the other calls go
  // by dedupe key.
  const std::int64_t idA = Row("a")->id;
  const std::int64_t idB = Row("b")->id;

  // Forget leaves a waiting row.
  ASSERT_TRUE(box->Forget(ctx, idA));
  EXPECT_TRUE(Row("a").has_value());
  MakeRefused("b");
  ASSERT_TRUE(box->Forget(ctx, idB));
  EXPECT_FALSE(Row("b").has_value());

  // Remove takes any row; a missing one is no error.
  MakeRefused("d");
  ASSERT_TRUE(box->Remove(ctx, "d"));
  ASSERT_TRUE(box->Remove(ctx, "nothing"));
  EXPECT_FALSE(Row("d").has_value());

  // Both rows wait for the same minute and differ only in last_error, so that column alone decides
  // which one Reconnected frees.
  Exec("UPDATE outbox SET last_error = 'offline', next_at = ? WHERE dedupe = 'a'",
       {kStart + 60'000});
  Exec("UPDATE outbox SET last_error = 'Bad Gateway', next_at = ? WHERE dedupe = 'c'",
       {kStart + 60'000});
  box->Reconnected(ctx);
  EXPECT_EQ(Row("a")->next_at, 0);
  EXPECT_EQ(Row("c")->next_at, kStart + 60'000);
}

// Each path differs from the prefix in one way a looser match would miss. As LIKE patterns, '_'
// would let in k2, '%' would let in k1 and others, and ignoring case would let in k3.
TEST_F(Queue, PrefixesAreExact) {
  Put("position", "/api/v1/a_b/1", "{}", "k1");
  Put("position", "/api/v1/aXb/1", "{}", "k2");
  Put("position", "/API/V1/a_b/1", "{}", "k3");
  Put("position", "/api/v1/a%b/1", "{}", "k4");
  Put("position", "/api/v1/a_b", "{}", "k5");
  EXPECT_EQ(Keys(box->Waiting(ctx, "/api/v1/a_b")), (std::vector<std::string>{"k1", "k5"}));
  EXPECT_EQ(Keys(box->Waiting(ctx, "/api/v1/a%")), (std::vector<std::string>{"k4"}));
  // The prefix is longer than each stored path and so matches none, while the empty one below
  // matches all five.
  EXPECT_EQ(Keys(box->Waiting(ctx, "/api/v1/a_b/1/more")), std::vector<std::string>{});
  EXPECT_EQ(Keys(box->Waiting(ctx, "")).size(), 5u);

  // Keys whose next character lies above U+FFFF, or is a byte that no text
  // holds, still start with the prefix.
  Put("theory", "/api/t", "{}", "theory:\U0001F600");
  Put("theory", "/api/t", "{}", "theory:\xef\xbf\xbf-x");
  Put("theory", "/api/t", "{}", "theory:z");
  // These three must stay out: "theorz" differs in its sixth byte, "Theory:a" in case and
  // "theory_a" in the seventh byte.
  Put("theory", "/api/t", "{}", "theorz");
  Put("theory", "/api/t", "{}", "Theory:a");
  Put("theory", "/api/t", "{}", "theory_a");
  EXPECT_EQ(Keys(box->WaitingFor(ctx, "theory:")),
            (std::vector<std::string>{"theory:\U0001F600", "theory:\xef\xbf\xbf-x", "theory:z"}));
  EXPECT_EQ(Keys(box->WaitingFor(ctx, "theory:\U0001F600")),
            std::vector<std::string>{"theory:\U0001F600"});
}

// One row of each kind under the same path: plain, refused, leased and unreadable. The lists show
// the plain and the leased one.
TEST_F(Queue, ListsLeaveOutRefusedAndUnreadableRows) {
  Put("answers", "/api/s/1/answers", R"({"answers":[1]})", "answers:1");
  Put("answers", "/api/s/1/answers", R"({"answers":[2]})", "answers:2");
  ASSERT_TRUE(box->PutLeased(ctx, "answers", "POST", "/api/s/1/answers", "{}", "answers:3", 60s));
  PutForeign("answers", "/api/s/1/answers", "answers:4");
  MakeRefused("answers:2");
  EXPECT_EQ(Keys(box->WaitingFor(ctx, "answers:")),
            (std::vector<std::string>{"answers:1", "answers:3"}));
  EXPECT_EQ(Keys(box->Waiting(ctx, "/api/s/1")),
            (std::vector<std::string>{"answers:1", "answers:3"}));
  EXPECT_EQ(Keys(box->RefusedItems(ctx)), std::vector<std::string>{"answers:2"});
  // Three wait: the plain, the leased and the unreadable row. The count does not open bodies, so
  // it is one more than the lists show.
  EXPECT_EQ(Count().Waiting, 3);
  EXPECT_EQ(Count().Refused, 1);
}

// Before a pass the foreign row shows up only in the count. The pass cannot read it and turns it
// into a refusal, which is where it becomes visible.
TEST_F(Queue, ARowSealedUnderAnotherKeyThroughEveryReader) {
  PutForeign("clock", "/api/c", "clock:foreign");
  Put("clock", "/api/c", "{}", "clock:mine");

  EXPECT_EQ(Count().Waiting, 2);
  EXPECT_EQ(Keys(box->WaitingFor(ctx, "clock:")), std::vector<std::string>{"clock:mine"});
  EXPECT_EQ(Keys(box->Waiting(ctx, "/api/")), std::vector<std::string>{"clock:mine"});
  EXPECT_TRUE(Keys(box->RefusedItems(ctx)).empty());

  // The result counts the one row delivered, not the one refused on the way.
  EXPECT_EQ(box->Flush(ctx), 1);
  const auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 1u);  // the foreign row was never sent

  auto refused = box->RefusedItems(ctx);
  ASSERT_TRUE(refused.has_value());
  ASSERT_EQ(refused->size(), 1u);
  const Item& it = (*refused)[0];
  EXPECT_EQ(it.Dedupe, "clock:foreign");
  // The refused list keeps the item although there is no body to show.
  EXPECT_FALSE(it.Body.has_value());
  EXPECT_TRUE(it.Refused);
  EXPECT_EQ(it.LastError, "This could not be read on this computer.");
  auto why = box->RefusedWhy(ctx);
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, (std::map<std::string, std::string>{
                      {"clock:foreign", "This could not be read on this computer."}}));
  EXPECT_EQ(Count().Waiting, 0);
  EXPECT_EQ(Count().Refused, 1);
  // Another pass does not send it either.
  EXPECT_EQ(box->Flush(ctx), 0);
  EXPECT_EQ(sender.Calls().size(), 1u);
}

TEST_F(Queue, TheDataKeyOutOfReachFailsPutsAndListsButNotCounts) {
  Put("clock", "/api/c", "{}", "clock:1");
  // A fresh store has not settled its key yet; the keychain now fails.
  secrets->failGet = Error("keychain: the service did not answer");
  // The store must be opened anew, because the one in use has already settled its key and would
  // not have to ask the keychain.
  Reopen();
  const auto before = Rows();
  auto put = box->Put(ctx, "clock", "POST", "/api/c", "{}", "clock:2", true);
  ASSERT_FALSE(put.has_value());
  // The keychain's own error must reach the caller, not a general one in its place.
  EXPECT_TRUE(put.error().Is(*secrets->failGet));
  auto merged = box->PutMerged(
      ctx, "clock", "POST", "/api/c", "{}", "clock:1",
      [](std::string_view a, std::string_view) -> Result<std::string> { return std::string(a); });
  EXPECT_FALSE(merged.has_value());
  EXPECT_FALSE(box->WaitingFor(ctx, "").has_value());
  EXPECT_FALSE(box->RefusedItems(ctx).has_value());
  // Neither the replacing Put nor the merge may have touched the table: both need the key before
  // they can write.
  EXPECT_EQ(Rows(), before);
  // Counting needs no key, so the tally still works while the lists above fail.
  EXPECT_EQ(Count().Waiting, 1);
  // A pass without the key sends nothing and must not refuse the row either: it is not known to be
  // unreadable, and it stays as it was.
  EXPECT_EQ(box->Flush(ctx), 0);
  EXPECT_TRUE(sender.Calls().empty());
  EXPECT_EQ(Rows(), before);
}

TEST(Compact, BodiesAreCompactedByteForByte) {
  // Spaces inside a string stay, and 1.50 keeps its last zero, which reading and rewriting the
  // number could lose.
  EXPECT_EQ(Outbox::Compact("{ \"a\" : [ 1.50 , \"x y\" ] }\n"), R"({"a":[1.50,"x y"]})");
  EXPECT_EQ(Outbox::Compact("not json { }"), "not json { }");
  EXPECT_EQ(Outbox::Compact(""), "");
  // Two values in a row are not one JSON text, so the space between them stays.
  EXPECT_EQ(Outbox::Compact("{} {}"), "{} {}");
}

}  // namespace
}  // namespace velkora::outbox
