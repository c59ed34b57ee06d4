/*
 * Runs the store's theory calls against a real database file and checks what later reads return.
 * The question tests follow rows as they are seen, downloaded, reordered and forgotten, looking at
 * the table itself where the public calls do not show place or mark. The answer tests move the
 * fixture's clock by hand between writes, so that stored times and list order can be checked
 * exactly. Steps within a test build on the rows left by earlier ones, so their order matters.
 */
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using TheoryTest = RecordsTest;

// Without a body, the question gets one made from its id, such as {"id":7}, so a later read can
// show that the right body came back.
TheoryQuestion question(std::int64_t id, std::int64_t subject, std::string body = "") {
  if (body.empty()) body = "{\"id\":" + std::to_string(id) + "}";
  return TheoryQuestion{id, subject, std::move(body)};
}

// A failed read is recorded as a test failure and gives an empty list, so the test carries on
// without touching a missing value.
std::vector<std::int64_t> keptIDs(Store& s, const Context& ctx, std::int64_t subject) {
  auto list = s.KeptTheoryQuestions(ctx, subject);
  EXPECT_TRUE(list) << list.error().Text();
  std::vector<std::int64_t> ids;
  if (list) {
    for (const auto& q : *list) ids.push_back(q.ID);
  }
  return ids;
}

struct Place {
  std::int64_t subject, pos, kept;
};
// Starts from -1 in each field, so a row that is not found cannot pass for one with pos 0 or kept
// 0.
Place placeOf(RecordsTest& t, std::int64_t id) {
  Place p{-1, -1, -1};
  auto r = t.S().Database().QueryRow(
      Context::Background(),
      "SELECT subject_id, pos, kept FROM theory_questions WHERE question_id = ?", {id},
      [&](const Row& row) {
        p = {row.Int(0), row.Int(1), row.Int(2)};
        return Ok();
      });
  EXPECT_TRUE(r && *r) << id;
  return p;
}

TEST_F(TheoryTest, KeepReorderAndForget) {
  // Seen online: not downloaded.
  ASSERT_TRUE(S().SeeTheoryQuestion(ctx_, question(5, 4)));
  EXPECT_TRUE(keptIDs(S(), ctx_, 4).empty());
  EXPECT_EQ(placeOf(*this, 5).pos, 0);

  ASSERT_TRUE(S().KeepTheoryQuestions(ctx_, 4, {question(7, 4), question(3, 4), question(9, 4)}));
  // The ids are not in numeric order, so this passes only if the download's own order is kept.
  EXPECT_EQ(keptIDs(S(), ctx_, 4), (std::vector<std::int64_t>{7, 3, 9}));

  // Seen again online while downloaded: new body, same place.
  ASSERT_TRUE(S().SeeTheoryQuestion(ctx_, question(3, 99, "{\"id\":3,\"new\":true}")));
  auto three = S().TheoryQuestionByID(ctx_, 3);
  ASSERT_TRUE(three && three->has_value());
  EXPECT_EQ((*three)->Body, "{\"id\":3,\"new\":true}");
  // The question seen again named subject 99, but the row was already there, so 4 stays.
  EXPECT_EQ((*three)->SubjectID, 4);
  EXPECT_EQ(keptIDs(S(), ctx_, 4), (std::vector<std::int64_t>{7, 3, 9}));

  // A newer download of the subject: 3 and 5 (which was only seen); 7 and 9 stay as seen.
  ASSERT_TRUE(S().KeepTheoryQuestions(ctx_, 4, {question(3, 4), question(5, 4)}));
  // Question 3 moves from place 2 to 1, and 5 goes from merely seen to place 2.
  EXPECT_EQ(keptIDs(S(), ctx_, 4), (std::vector<std::int64_t>{3, 5}));
  for (std::int64_t id : {7, 9}) {
    auto q = S().TheoryQuestionByID(ctx_, id);
    ASSERT_TRUE(q && q->has_value()) << id;
    EXPECT_EQ((*q)->Body, "{\"id\":" + std::to_string(id) + "}");
    EXPECT_EQ(placeOf(*this, id).kept, 0);
  }

  // Forgetting the download keeps every question as seen.
  ASSERT_TRUE(S().ForgetTheoryDownload(ctx_, 4));
  EXPECT_TRUE(keptIDs(S(), ctx_, 4).empty());
  for (std::int64_t id : {3, 5, 7, 9}) {
    auto q = S().TheoryQuestionByID(ctx_, id);
    ASSERT_TRUE(q && q->has_value()) << id;
  }
  EXPECT_EQ(Count("theory_questions"), 4);
}

TEST_F(TheoryTest, TheDownloadsSubjectWinsAndOtherSubjectsStay) {
  ASSERT_TRUE(S().KeepTheoryQuestions(ctx_, 2, {question(1, 2), question(2, 2)}));
  ASSERT_TRUE(S().KeepTheoryQuestions(ctx_, 4, {question(10, 4), question(2, 8)}));
  // Question 2 names subject 8 and was held under 2, yet it is now listed under 4, the subject of
  // the download.
  EXPECT_EQ(keptIDs(S(), ctx_, 4), (std::vector<std::int64_t>{10, 2}));
  EXPECT_EQ(placeOf(*this, 2).subject, 4);
  EXPECT_EQ(keptIDs(S(), ctx_, 2), (std::vector<std::int64_t>{1}));
  // An empty download leaves the subject with none.
  ASSERT_TRUE(S().KeepTheoryQuestions(ctx_, 4, {}));
  EXPECT_TRUE(keptIDs(S(), ctx_, 4).empty());
  auto none = S().TheoryQuestionByID(ctx_, 77);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(TheoryTest, TheFirstAnswerAndTheFirstMarkingStand) {
  TheoryAnswer a;
  a.ID = "a1";
  a.QuestionID = 3;
  a.SubjectID = 4;
  a.Sent = "{\"answer\":\"first\"}";
  a.At = 5;  // not used
  ASSERT_TRUE(S().PutTheoryAnswer(ctx_, a));
  // The clock has not moved since the write, so this is exactly the time stored with the answer.
  std::int64_t keptAt = clock_->NowMs();
  clock_->Advance(std::chrono::milliseconds(100));
  a.Sent = "{\"answer\":\"second\"}";
  // A different question id shows that the second answer is ignored as a whole, not just its text.
  a.QuestionID = 30;
  ASSERT_TRUE(S().PutTheoryAnswer(ctx_, a));

  auto got = S().TheoryAnswerByID(ctx_, "a1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Sent, std::optional<std::string>("{\"answer\":\"first\"}"));
  EXPECT_EQ((*got)->QuestionID, 3);
  EXPECT_EQ((*got)->SubjectID, 4);
  EXPECT_EQ((*got)->At, keptAt);
  EXPECT_FALSE((*got)->Result.has_value());
  EXPECT_FALSE((*got)->MarkedAt.has_value());

  ASSERT_TRUE(S().TheoryMarked(ctx_, "a1", "{\"score\":4}"));
  std::int64_t markedAt = clock_->NowMs();
  clock_->Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(S().TheoryMarked(ctx_, "a1", "{\"score\":0}"));
  // Marking an id that was never stored succeeds and changes nothing.
  ASSERT_TRUE(S().TheoryMarked(ctx_, "unknown", "{}"));
  got = S().TheoryAnswerByID(ctx_, "a1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Result, std::optional<std::string>("{\"score\":4}"));
  EXPECT_EQ((*got)->MarkedAt, std::optional<std::int64_t>(markedAt));

  ASSERT_TRUE(S().DropTheoryAnswer(ctx_, "a1"));
  // The second drop finds no row and still succeeds.
  ASSERT_TRUE(S().DropTheoryAnswer(ctx_, "a1"));
  got = S().TheoryAnswerByID(ctx_, "a1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(TheoryTest, AnswersListNewestFirstThenByIdWithoutWhatWasSent) {
  auto empty = S().TheoryAnswers(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Both are stored at the same moment, "c" first, so finding "a" ahead of "c" later shows the
  // order by id and not by insertion.
  for (const char* id : {"c", "a"}) {
    ASSERT_TRUE(S().PutTheoryAnswer(ctx_, TheoryAnswer{id, 1, 1, "{}", {}, 0, {}}));
  }
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(S().PutTheoryAnswer(ctx_, TheoryAnswer{"b", 2, 1, "{}", {}, 0, {}}));
  // Marking "a" after "b" was stored must not move it up, since the list goes by the time of the
  // answer.
  ASSERT_TRUE(S().TheoryMarked(ctx_, "a", "{\"ok\":1}"));

  auto list = S().TheoryAnswers(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& a : *list) {
    ids.push_back(a.ID);
    EXPECT_FALSE(a.Sent.has_value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ((*list)[1].Result, std::optional<std::string>("{\"ok\":1}"));
  EXPECT_TRUE((*list)[1].MarkedAt.has_value());
  EXPECT_FALSE((*list)[2].Result.has_value());
}

}  // namespace
}  // namespace velkora::store::testing
