/*
 * Drives sending passes directly, without the background loop, and checks what each leaves behind
 * in the requests made, the rows on disk and the hook calls. A test queues rows, scripts replies,
 * runs a pass and then compares. Scripted replies are used up one per request in the order they
 * were given, and a request that finds none left counts as delivered, so the number of replies
 * must match the requests expected before the interesting one. Time moves only when a test moves
 * the fixture's clock, which is why exact due times can be compared.
 */
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "outbox/outbox.h"
#include "outbox/outbox_testing.h"

namespace velkora::outbox {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::OutboxTest;
using testing::RawRow;
using testing::ScriptedSender;

class Sending : public OutboxTest {
 protected:
  // Each row carries a single value, so the array in a merged request shows which rows went into
  // it and in what order.
  void Answer(std::string_view path, std::string_view dedupe, int value) {
    Put("answers", path, R"({"answers":[)" + std::to_string(value) + "]}", dedupe);
  }

  // The answers a request carried.
  static std::vector<int> AnswersOf(const Call& c) {
    std::vector<int> out;
    auto j = json::Parse(c.body);
    // A null array is a real case and not a broken request: merging rows that hold no answers
    // writes null, which counts here as zero answers.
    if (!j || !j->contains("answers") || (*j)["answers"].is_null()) return out;
    for (const auto& v : (*j)["answers"]) out.push_back(v.get<int>());
    return out;
  }
};

// Answers to one path share a request even when other rows were queued between them, and the group
// takes the place of its first row. In the third case the last answer therefore goes out ahead of
// the message queued before it.
TEST_F(Sending, Grouping) {
  struct Row {
    std::string kind;
    std::string path;
  };
  struct Want {
    std::string path;
    std::size_t answers;  // 0 for a request that is not a group of answers
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::vector<Want> want;
  };
  // One row more than a group may hold: the first 300 fill a request, and the last finds that
  // group full and opens another.
  std::vector<Row> many(301, Row{"answers", "/api/s/1/answers"});
  const Case cases[] = {
      {"301_answers_to_one_path", many, {{"/api/s/1/answers", 300}, {"/api/s/1/answers", 1}}},
      {"two_paths",
       {{"answers", "/api/s/1/answers"},
        {"answers", "/api/s/2/answers"},
        {"answers", "/api/s/1/answers"}},
       {{"/api/s/1/answers", 2}, {"/api/s/2/answers", 1}}},
      {"answers_message_answers",
       {{"answers", "/api/s/1/answers"}, {"message", "/api/m"}, {"answers", "/api/s/1/answers"}},
       {{"/api/s/1/answers", 2}, {"/api/m", 0}}},
      {"other_kinds_alone",
       {{"clock", "/api/c"}, {"clock", "/api/c"}, {"answers", "/api/s/1/answers"}},
       {{"/api/c", 0}, {"/api/c", 0}, {"/api/s/1/answers", 1}}},
  };
  // Runs on across the cases so that no dedupe key comes twice, while the answer values start
  // again at 0 in each case and so equal the row's position.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sender's record is not cleared between cases, so the calls of earlier ones are counted
    // here and cut off below.
    const std::size_t callsBefore = sender.Calls().size();
    int value = 0;
    for (const Row& r : c.rows) {
      const std::string key = "k" + std::to_string(n++);
      if (r.kind == "answers") {
        Answer(r.path, key, value++);
      } else {
        Put(r.kind, r.path, "{}", key);
      }
    }
    // A pass counts delivered rows, not requests: the first case gives 301 for two requests.
    EXPECT_EQ(box->Flush(ctx), static_cast<int>(c.rows.size()));
    auto calls = sender.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
    ASSERT_EQ(calls.size(), c.want.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].path, c.want[i].path);
      if (c.want[i].answers > 0) {
        EXPECT_EQ(AnswersOf(calls[i]).size(), c.want[i].answers);
      } else {
        EXPECT_EQ(calls[i].body, "{}");
      }
    }
    EXPECT_EQ(Count().Waiting, 0);
  }
  // The answers of one group keep the order they were queued in.
  const auto calls = sender.Calls();
  std::vector<int> first = AnswersOf(calls[0]);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(first[static_cast<std::size_t>(i)], i);
}

// Every case sends one ungrouped row, so its status alone decides between the three ends: deleted,
// left with a later due time, or marked refused.
TEST_F(Sending, StatusOutcomes) {
  enum Outcome { Sent, Retried, Refused };
  // The reason comes from different places. A retried row gets the plain status text, so the 503
  // ignores its "later" detail and 599, which has no text, leaves the reason empty. A refused row
  // gets the reply's detail, or the status text when that is missing or blank.
  struct Case {
    int status;
    std::string reply;
    Outcome want;
    std::string reason;
  } cases[] = {
      {200, "{}", Sent, ""},
      {201, "{}", Sent, ""},
      {204, "", Sent, ""},
      {299, "", Sent, ""},
      {401, "", Retried, "Unauthorized"},
      {408, "", Retried, "Request Timeout"},
      {425, "", Retried, "Too Early"},
      {429, "", Retried, "Too Many Requests"},
      {500, "", Retried, "Internal Server Error"},
      {503, R"({"detail":"later"})", Retried, "Service Unavailable"},
      {599, "", Retried, ""},
      {404, R"({"detail":"  "})", Refused, "Not Found"},
      {404, R"({"detail":"Closed"})", Refused, "Closed"},
      {400, "", Refused, "Bad Request"},
      {409, R"({"title":"Conflict","detail":"The register is closed."})", Refused,
       "The register is closed."},
      {302, "", Refused, "Found"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Rows of earlier cases that were retried or refused stay in the table. They cannot disturb
    // this one, because the retried ones fall due 5 s ahead on a clock that stands still and the
    // refused ones are not picked up.
    const std::string key = "clock:" + std::to_string(n++);
    Put("clock", "/api/c", R"({"paused":true})", key);
    sender.Then(c.status, c.reply);
    const int went = box->Flush(ctx);
    const auto row = Row(key);
    switch (c.want) {
      case Sent: {
        EXPECT_EQ(went, 1);
        EXPECT_FALSE(row.has_value());
        std::scoped_lock lock(sentMu);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().Dedupe, key);
        EXPECT_EQ(sent.back().Body, R"({"paused":true})");
        EXPECT_EQ(replies.back(), c.reply);
        break;
      }
      case Retried:
        EXPECT_EQ(went, 0);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->refused, 0);
        EXPECT_EQ(row->attempts, 1);
        EXPECT_EQ(row->last_error, c.reason);
        // The delay is worked out from the count before this failure: 0 attempts gives 5 s, stored
        // in milliseconds.
        EXPECT_EQ(row->next_at, st->Now() + 5000);  // no jitter in this fixture
        break;
      case Refused:
        EXPECT_EQ(went, 0);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->refused, 1);
        EXPECT_EQ(row->attempts, 0);
        EXPECT_EQ(row->last_error, c.reason);
        break;
    }
    // Nothing else is due: a second pass sends nothing.
    const std::size_t calls = sender.Calls().size();
    EXPECT_EQ(box->Flush(ctx), 0);
    EXPECT_EQ(sender.Calls().size(), calls);
  }
  // Any status, even a 500, proves the platform was reached. The offline hook is for sends that
  // got no reply at all.
  EXPECT_EQ(offline, 0);
}

TEST_F(Sending, ADeliveredGroupIsReportedBeforeItsRowsGoAndEveryRowGetsTheReply) {
  Answer("/api/s/1/answers", "a1", 1);
  Answer("/api/s/1/answers", "a2", 2);
  Answer("/api/s/1/answers", "a3", 3);
  sender.Then(200, R"({"marks":[1,0,1]})");
  std::vector<std::int64_t> waitingAtOnSent;
  // This takes the place of the fixture's hook, so it has to fill the sent and reply lists itself.
  // The count is read inside the hook because the deletes start only once the hook has run for the
  // whole group; deleting row by row would give 3, 2, 1.
  box->OnSent = [&](const Item& it, std::string_view reply) {
    waitingAtOnSent.push_back(Count().Waiting);
    sent.push_back(it);
    replies.emplace_back(reply);
  };
  EXPECT_EQ(box->Flush(ctx), 3);
  // Every row still waits while its delivery is recorded, and none after.
  EXPECT_EQ(waitingAtOnSent, (std::vector<std::int64_t>{3, 3, 3}));
  EXPECT_TRUE(Rows().empty());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Dedupe, "a1");
  EXPECT_EQ(sent[1].Dedupe, "a2");
  EXPECT_EQ(sent[2].Dedupe, "a3");
  EXPECT_EQ(sent[1].Body, R"({"answers":[2]})");
  EXPECT_EQ(replies, std::vector<std::string>(3, R"({"marks":[1,0,1]})"));
  const auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].body, R"({"answers":[1,2,3]})");
}

TEST_F(Sending, ADeliveredGroupWhoseDeleteFailsStaysAndIsReportedAgainWhenItGoesAgain) {
  Answer("/api/s/1/answers", "a1", 1);
  Answer("/api/s/1/answers", "a2", 2);
  const auto before = Rows();
  // The trigger aborts the delete, which fails the whole transaction. The pass then reports 0 sent
  // although the platform took the request, and puts both rows on hold.
  Exec("CREATE TRIGGER keep_rows BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'kept'); END");
  sender.Then(200, "took");
  EXPECT_EQ(box->Flush(ctx), 0);
  EXPECT_EQ(sender.Calls().size(), 1u);
  // Recorded already, as a kill after the record would leave it.
  EXPECT_EQ(SentKeys(), (std::vector<std::string>{"a1", "a2"}));
  // The hold lives in the outbox's memory and not in the table, so on disk the rows are unchanged
  // and still due. The pass further down skips them because of the hold alone.
  EXPECT_EQ(Rows(), before);  // neither retried nor refused: simply sent again later
  EXPECT_EQ(offline, 0);
  // Later, not at once: the rows wait out a hold, as after a failed try.
  EXPECT_EQ(box->NextWait(ctx), 5s);
  EXPECT_EQ(box->Flush(ctx), 0);
  EXPECT_EQ(sender.Calls().size(), 1u);

  Exec("DROP TRIGGER keep_rows");
  // Exactly enough: a hold set at time t with no earlier attempts ends at t + 5000 ms, and a row
  // whose hold ends now is no longer held.
  clock->Advance(5s);
  EXPECT_EQ(box->Flush(ctx), 2);
  EXPECT_EQ(sender.Calls().size(), 2u);
  EXPECT_EQ(SentKeys(), (std::vector<std::string>{"a1", "a2", "a1", "a2"}));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(Sending, ARowThatItsAfterSendStepPutsAgainOutlivesTheDelete) {
  Put("theory", "/api/t/1/mark", R"({"answer":"x"})", "theory:1");
  Put("theory", "/api/t/2/mark", R"({"answer":"y"})", "theory:2");
  const auto first = Row("theory:1");
  ASSERT_TRUE(first);
  // The hook could not record the first one and queues it again, as the
  // proxy does when a marking cannot be kept.
  bool cannotRecord = true;
  box->OnSent = [&](const Item& it, std::string_view) {
    sent.push_back(it);
    if (it.Dedupe != "theory:1" || !cannotRecord) return;
    // Only the first delivery is queued again; otherwise the second pass would leave a row behind
    // too.
    cannotRecord = false;
    auto again = box->Put(ctx, it.Kind, it.Method, it.Path, *it.Body, it.Dedupe, true);
    EXPECT_TRUE(again.has_value()) << again.error().Text();
  };
  // Both deliveries count. The row queued again is not sent in this pass, since the due rows were
  // read before the first request went out.
  EXPECT_EQ(box->Flush(ctx), 2);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dedupe, "theory:1");
  // The greater id is what saves the row: the delete goes by the id that was sent, not by the
  // dedupe key, so it cannot touch the replacement.
  EXPECT_GT(rows[0].id, first->id);
  EXPECT_EQ(rows[0].attempts, 0);
  auto waiting = box->WaitingFor(ctx, "theory:");
  ASSERT_TRUE(waiting.has_value());
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->at(0).Body, R"({"answer":"x"})");

  // The next pass sends it again.
  EXPECT_EQ(box->Flush(ctx), 1);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(SentKeys(), (std::vector<std::string>{"theory:1", "theory:2", "theory:1"}));
}

TEST_F(Sending, ARefusedGroupIsSentAgainRowByRow) {
  Answer("/api/s/1/answers", "a1", 1);
  Answer("/api/s/1/answers", "a2", 2);
  Answer("/api/s/1/answers", "a3", 3);
  // The first reply answers the merged request. As its status is not one to retry, the group is
  // split, and the next three replies go to a1, a2 and a3 in turn.
  sender.Then(422, R"({"detail":"one of them is wrong"})");
  sender.Then(200, "ok1");
  sender.Then(422, R"({"detail":"Question 2 is closed."})");
  sender.Then(200, "ok3");
  EXPECT_EQ(box->Flush(ctx), 2);
  const auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].body, R"({"answers":[1,2,3]})");
  EXPECT_EQ(calls[1].body, R"({"answers":[1]})");
  EXPECT_EQ(calls[2].body, R"({"answers":[2]})");
  EXPECT_EQ(calls[3].body, R"({"answers":[3]})");
  EXPECT_EQ(SentKeys(), (std::vector<std::string>{"a1", "a3"}));
  EXPECT_EQ(replies, (std::vector<std::string>{"ok1", "ok3"}));
  auto why = box->RefusedWhy(ctx);
  ASSERT_TRUE(why.has_value());
  // The stored reason is from the row's own request; the detail given for the whole group is
  // dropped.
  EXPECT_EQ(*why, (std::map<std::string, std::string>{{"a2", "Question 2 is closed."}}));
}

TEST_F(Sending, ARowByRowResendStopsWhenTheLineGoes) {
  Answer("/api/s/1/answers", "a1", 1);
  Answer("/api/s/1/answers", "a2", 2);
  Answer("/api/s/1/answers", "a3", 3);
  sender.Then(422);
  sender.Then(200);
  sender.Then(ScriptedSender::OutOfReach());
  EXPECT_EQ(box->Flush(ctx), 1);
  // The group, a1 and a2 make three requests; a3 is never tried once a2 finds no platform.
  EXPECT_EQ(sender.Calls().size(), 3u);
  EXPECT_EQ(offline, 1);
  // The split stops at a2, but the pass then marks whatever it read and has not delivered or
  // refused, which reaches a3 too. a1 is passed over because its row is already deleted.
  EXPECT_EQ(Row("a2")->last_error, "offline");
  EXPECT_EQ(Row("a3")->last_error, "offline");
  EXPECT_FALSE(Row("a1").has_value());
}

TEST_F(Sending, OutOfReachInMidPass) {
  Put("clock", "/api/c", "{}", "sent");     // goes
  Put("clock", "/api/c", "{}", "refused");  // refused in this pass
  Put("clock", "/api/c", "{}", "retried");  // retried in this pass, then offline
  Answer("/api/s/1/answers", "lost1", 1);   // the group that finds no platform
  Answer("/api/s/1/answers", "lost2", 2);
  Put("clock", "/api/c", "{}", "later");  // never tried
  // Due only in 60 s, so an ordinary pass does not read it and the offline marking cannot reach
  // it.
  ASSERT_TRUE(box->PutLeased(ctx, "theory", "POST", "/api/t", "{}", "leased", 60s));
  sender.Then(200);
  sender.Then(404, R"({"detail":"No such session."})");
  sender.Then(503);
  sender.Then(ScriptedSender::OutOfReach());
  EXPECT_EQ(box->Flush(ctx), 1);
  EXPECT_EQ(sender.Calls().size(), 4u);
  EXPECT_EQ(offline, 1);
  EXPECT_FALSE(Row("sent").has_value());
  EXPECT_EQ(Row("refused")->refused, 1);
  EXPECT_EQ(Row("refused")->last_error, "No such session.");
  for (const char* key : {"lost1", "lost2", "later"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Row(key)->last_error, "offline");
    EXPECT_EQ(Row(key)->attempts, 1);
    EXPECT_EQ(Row(key)->next_at, st->Now() + 5000);
  }
  // The row retried earlier in the pass counts both failures.
  EXPECT_EQ(Row("retried")->last_error, "offline");
  EXPECT_EQ(Row("retried")->attempts, 2);
  // The second failure in the pass starts from a stored count of 1, so the delay is 5 s doubled
  // once, counted from now.
  EXPECT_EQ(Row("retried")->next_at, st->Now() + 10'000);
  // A row that was not due is not touched.
  EXPECT_EQ(Row("leased")->attempts, 0);
  EXPECT_EQ(Row("leased")->last_error, "");

  // When the line is back, what waited for it is due at once.
  box->Reconnected(ctx);
  // Three replies for four rows: "retried", the two lost answers as one request, and "later".
  sender.Then(200);
  sender.Then(200);
  sender.Then(200);
  EXPECT_EQ(box->Flush(ctx), 4);
  EXPECT_EQ(Count().Waiting, 1);  // the leased row
}

TEST_F(Sending, MessagesKeepTheirOrder) {
  Put("message", "/api/m", R"({"n":1})", "m1");
  Put("message", "/api/m", R"({"n":2})", "m2");
  Put("clock", "/api/c", "{}", "c");
  // Goes to m1. m2 then finds an older message still waiting and is moved without a request, to 1
  // ms after m1's new time and with its attempts untouched, while the clock row is free to go.
  sender.Then(500);
  EXPECT_EQ(box->Flush(ctx), 1);  // only the clock went
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"n":1})");
  EXPECT_EQ(calls[1].path, "/api/c");
  const RawRow m1 = *Row("m1");
  EXPECT_EQ(Row("m2")->next_at, m1.next_at + 1);
  EXPECT_EQ(Row("m2")->attempts, 0);

  // Whatever the jitter, the newer never goes before the older.
  box->SetRandom([] { return 0.0; });
  // Makes both messages due in the same pass. m1 is delivered and deleted first, so m2 finds
  // nothing older in its way.
  clock->Set(m1.next_at + 1);
  sender.Then(200);
  sender.Then(200);
  EXPECT_EQ(box->Flush(ctx), 2);
  calls = sender.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].body, R"({"n":1})");
  EXPECT_EQ(calls[3].body, R"({"n":2})");

  // An older message that is refused does not hold the newer one.
  Put("message", "/api/m", R"({"n":3})", "m3");
  Put("message", "/api/m", R"({"n":4})", "m4");
  // Refuses m3. A refused row no longer counts as an older one waiting, so m4 goes in the same
  // pass.
  sender.Then(404);
  EXPECT_EQ(box->Flush(ctx), 1);
  EXPECT_EQ(SentKeys().back(), "m4");
  EXPECT_EQ(Row("m3")->refused, 1);
}

// The pass before a sign-out sends what waits out a retry delay and what is
// held behind an older message, in order; a leased row stays with its holder.
TEST_F(Sending, FlushAllSendsWhatWaitsWhateverItsDelay) {
  Put("clock", "/api/c", "{}", "c");
  Put("message", "/api/m", R"({"n":1})", "m1");
  Put("message", "/api/m", R"({"n":2})", "m2");
  // The 503 meets the clock row and the 500 meets m1. m2 is pushed back without a try, so it has a
  // later due time but no attempts.
  sender.Then(503);
  sender.Then(500);
  EXPECT_EQ(box->Flush(ctx), 0);
  ASSERT_EQ(Row("c")->attempts, 1);
  ASSERT_EQ(Row("m1")->attempts, 1);
  ASSERT_EQ(Row("m2")->attempts, 0);
  ASSERT_GT(Row("m2")->next_at, st->Now());
  // No attempts, not an ordered kind and not yet due: none of the conditions that let a row into a
  // full pass holds, so it stays.
  ASSERT_TRUE(box->PutLeased(ctx, "theory", "POST", "/api/t", "{}", "t", 180s));
  Answer("/api/s/1/answers", "a", 1);

  // An ordinary pass sends only the due answer.
  EXPECT_EQ(box->Flush(ctx), 1);
  ASSERT_EQ(sender.Calls().size(), 3u);

  // c and m1 are let in by their attempts, m2 by being a message. m2 can follow at once because m1
  // is deleted before its turn.
  EXPECT_EQ(box->FlushAll(ctx), 3);
  const auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3].path, "/api/c");
  EXPECT_EQ(calls[4].body, R"({"n":1})");
  EXPECT_EQ(calls[5].body, R"({"n":2})");
  EXPECT_EQ(Count().Waiting, 1);
  ASSERT_TRUE(Row("t"));

  // Still in order when the older message fails again: the newer waits.
  Put("message", "/api/m", R"({"n":3})", "m3");
  Put("message", "/api/m", R"({"n":4})", "m4");
  sender.Then(500);
  EXPECT_EQ(box->Flush(ctx), 0);
  sender.Then(500);
  EXPECT_EQ(box->FlushAll(ctx), 0);
  // Each of the two passes adds one request, for m3. The full pass does read m4, but still holds
  // it behind m3 and moves it to 1 ms after m3's newest due time.
  EXPECT_EQ(sender.Calls().size(), 8u);
  EXPECT_EQ(sender.Calls().back().body, R"({"n":3})");
  EXPECT_EQ(Row("m4")->next_at, Row("m3")->next_at + 1);
}

// One pass at a time; a pass that waits for the one under way gives up when
// its own context ends, and one whose context lives goes after it.
TEST_F(Sending, APassWaitsForTheOneUnderWayOnlyWhileItsContextLives) {
  Put("clock", "/api/c", "{}", "c1");
  std::promise<void> entered, leave;
  // Shared so that the reply function can keep its own copy of the future.
  auto left = leave.get_future().share();
  sender.Then([&, left](const Call&) -> Result<Reply> {
    entered.set_value();
    left.wait();
    return Reply{200, "{}"};
  });
  auto first = std::async(std::launch::async, [&] { return box->Flush(ctx); });
  // Once the sender has been entered, the first pass holds the pass lock and has read its due
  // rows. c2, queued after this, can therefore only go with a later pass.
  entered.get_future().wait();
  Put("clock", "/api/c", "{}", "c2");

  auto [gone, cancel] = ctx.WithCancel();
  auto cancelled = std::async(std::launch::async, [&, gone = gone] { return box->Flush(gone); });
  auto [late, stop] = ctx.WithTimeout(20ms);
  // Covers the wait that ends by a deadline, where the cancelled pass covers the one that ends by
  // a stop request. Both must return while the first pass is still inside the sender.
  auto timed = std::async(std::launch::async, [&, late = late] { return box->FlushAll(late); });
  auto waiting = std::async(std::launch::async, [&] { return box->Flush(ctx); });
  cancel();
  EXPECT_EQ(timed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  // Has to come before the first result is fetched, as that pass is blocked in the sender until
  // then.
  leave.set_value();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(cancelled.get(), 0);
  EXPECT_EQ(timed.get(), 0);
  EXPECT_EQ(waiting.get(), 1);  // c2, after the first pass
  EXPECT_EQ(sender.Calls().size(), 2u);
  stop();
}

TEST_F(Sending, AnUnreadableAnswersGroupIsRefusedWhole) {
  Answer("/api/s/1/answers", "a1", 1);
  Put("answers", "/api/s/1/answers", "not json", "a2");
  Put("answers", "/api/s/2/answers", R"({"answers":[]})", "b1");
  Put("answers", "/api/s/2/answers", R"({"other":1})", "b2");
  // The 2 are b1 and b2, which parse but hold no answers and go as one request. a1 is sound by
  // itself, yet is refused with a2, because the group fails to merge before anything is sent.
  EXPECT_EQ(box->Flush(ctx), 2);
  const auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/s/2/answers");
  EXPECT_EQ(calls[0].body, R"({"answers":null})");
  for (const char* key : {"a1", "a2"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Row(key)->refused, 1);
    EXPECT_TRUE(Row(key)->last_error.starts_with("unreadable: ")) << Row(key)->last_error;
  }
}

TEST_F(Sending, BackoffBounds) {
  // A negative count is treated as 0 and the doublings stop at 7. There 5 s × 128 would be 640 s,
  // which the 10 min limit cuts to 600 s.
  struct Case {
    int attempts;
    std::chrono::milliseconds base;
  } cases[] = {{-1, 5s},  {0, 5s},   {1, 10s},  {2, 20s},  {3, 40s},    {4, 80s},
               {5, 160s}, {6, 320s}, {7, 600s}, {8, 600s}, {1000, 600s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    box->SetRandom([] { return 0.5; });
    EXPECT_EQ(box->Backoff(c.attempts), c.base);
    box->SetRandom([] { return 0.0; });
    EXPECT_EQ(box->Backoff(c.attempts), c.base * 8 / 10);
    // The largest value below 1 stands for the top of the jitter, whose factor runs from 0.8 up to
    // but not including 1.2. Jitter is applied after the limit, so the longest delay comes close
    // to 12 min. The lower bound leaves 1 ms for rounding.
    box->SetRandom([] { return std::nextafter(1.0, 0.0); });
    const auto high = box->Backoff(c.attempts);
    EXPECT_LE(high, c.base * 12 / 10);
    EXPECT_GT(high, c.base * 12 / 10 - 1ms);
  }
  // The process's own jitter stays within its bounds.
  Outbox plain(*st, sender.AsSender());
  for (int i = 0; i < 200; ++i) {
    const auto d = plain.Backoff(0);
    ASSERT_GE(d, 4s);
    ASSERT_LT(d, 6s);
  }
}

TEST_F(Sending, RetryDelaysAfterFirstAndSeventhFailure) {
  // Brings real jitter back, so the due times below are checked as ranges: 5 s gives 4000 to 6000
  // ms.
  box->SetRandom(SystemRandom());
  Put("clock", "/api/c", "{}", "first");
  sender.Then(503);
  box->Flush(ctx);
  const RawRow first = *Row("first");
  EXPECT_EQ(first.attempts, 1);
  EXPECT_EQ(first.last_error, "Service Unavailable");
  EXPECT_GE(first.next_at, st->Now() + 4000);
  EXPECT_LE(first.next_at, st->Now() + 6000);

  Put("clock", "/api/c", "{}", "seventh");
  // With 7 attempts stored the delay is at its 10 min limit, and jitter spreads it over 8 to 12
  // min.
  Exec("UPDATE outbox SET attempts = 7 WHERE dedupe = 'seventh'");
  // Less than the shortest delay of 4 s, so "first" is not due yet and the 429 reaches "seventh".
  clock->Advance(1s);
  sender.Then(429);
  box->Flush(ctx);
  const RawRow seventh = *Row("seventh");
  EXPECT_EQ(seventh.attempts, 8);
  EXPECT_EQ(seventh.last_error, "Too Many Requests");
  EXPECT_GE(seventh.next_at, st->Now() + 8 * 60'000);
  EXPECT_LE(seventh.next_at, st->Now() + 12 * 60'000);
}

TEST_F(Sending, AnEndedContextLeavesTheRowsAsTheyWere) {
  Put("clock", "/api/c", "{}", "c1");
  Put("clock", "/api/c", "{}", "c2");
  const auto before = Rows();
  auto [pass, cancel] = ctx.WithCancel();
  sender.Then([&, cancel = cancel](const Call&) -> Result<Reply> {
    // The context ends before the send fails, so the pass sees its own end and returns without
    // marking rows or trying c2. Only the derived context is cancelled; the fixture's stays live
    // for the second half.
    cancel();
    return Fail("request canceled");
  });
  EXPECT_EQ(box->Flush(pass), 0);
  EXPECT_EQ(Rows(), before);
  // A pass cut off by its own context says nothing of the line.
  EXPECT_EQ(offline, 0);

  // The same failure under a live context does take the line down.
  sender.Then(ScriptedSender::OutOfReach());
  // Both rows are still due, as nothing was written for them, and this time the failure counts as
  // a lost line.
  EXPECT_EQ(box->Flush(ctx), 0);
  EXPECT_EQ(offline, 1);
}

}  // namespace
}  // namespace velkora::outbox
