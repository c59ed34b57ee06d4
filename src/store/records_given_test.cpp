/*
 * Checks how given answers are written, merged and read back, running real SQL through the store
 * on a clock the tests move by hand. Put, mark and replace all insert into the same row per
 * session and question, and differ in what a conflict leaves or overwrites, so the tests chain
 * writes on one row and then read it through GivenIn. Where the read form hides a difference, such
 * as NULL against an empty reveal or the kept time, they query the table directly. The last test
 * swaps sealed cells between rows to show that a cell opens only under its own row's id.
 */
#include "store/cells.h"
#include "store/records_test_util.h"

namespace velkora::store::testing {
namespace {

using GivenTest = RecordsTest;

// The text is the id under which a row's cells are sealed and opened, so another format would
// leave kept cells unreadable.
TEST(PairTest, SessionColonQuestion) {
  EXPECT_EQ(pair(81, 440), "81:440");
  EXPECT_EQ(pair(5, 12), "5:12");
}

// A missing row is a success holding an empty optional; a failed Result is left for errors of the
// key or the database.
TEST_F(GivenTest, KeyOfAQuestionWithoutARowIsAbsent) {
  auto k = S().Key(ctx_, 1, 2);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->has_value());
}

// How a given answer moves: not known, marked on the computer, marked by the
// platform; a later PutGiven changes nothing, a later ServerMark marks again.
TEST_F(GivenTest, StateSequence) {
  struct Step {
    const char* name;
    bool server;  // ServerMark, else PutGiven
    Given in;
    // The row as it stands after the step.
    std::string answer;
    // Empty means not marked, which is distinct from marked wrong (false).
    std::optional<bool> correct;
    std::string reveal;
  };
  // The steps build on one row, session 12 and question 9, so their order matters. In the fifth,
  // the empty reveal is sealed as NULL and COALESCE keeps "P1", while the sixth writes its absent
  // mark over the true one.
  const std::vector<Step> steps = {
      {"not known", false, {9, "b", std::nullopt, ""}, "b", std::nullopt, ""},
      {"a second put changes nothing", false, {9, "c", true, "R"}, "b", std::nullopt, ""},
      {"marked by the platform", true, {9, "ignored", false, "P1"}, "b", false, "P1"},
      {"a later put changes nothing", false, {9, "d", true, "R2"}, "b", false, "P1"},
      {"a mark without a reveal keeps the reveal", true, {9, "x", true, ""}, "b", true, "P1"},
      {"a mark without a result clears it",
       true,
       {9, "x", std::nullopt, "P2"},
       "b",
       std::nullopt,
       "P2"},
  };
  std::int64_t firstAt = clock_->NowMs();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.server) {
      ASSERT_TRUE(S().ServerMark(ctx_, 12, s.in));
    } else {
      auto kept = S().PutGiven(ctx_, 12, s.in);
      ASSERT_TRUE(kept) << kept.error().Text();
      // PutGiven gives the row as it stands.
      EXPECT_EQ(kept->Answer, s.answer);
      EXPECT_EQ(kept->Correct, s.correct);
      EXPECT_EQ(kept->Reveal, s.reveal);
    }
    // ServerMark returns no row, so the list is what shows its effect.
    auto list = S().GivenIn(ctx_, 12);
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].QuestionID, 9);
    EXPECT_EQ((*list)[0].Answer, s.answer);
    EXPECT_EQ((*list)[0].Correct, s.correct);
    EXPECT_EQ((*list)[0].Reveal, s.reveal);
    auto at = QueryInt(S().Database(), ctx_, "SELECT at FROM given");
    EXPECT_EQ(at->value_or(0), firstAt);
    // Moves time on so that a write which renewed `at` would no longer match firstAt.
    clock_->Advance(std::chrono::milliseconds(10));
  }
}

// An empty answer is still sealed and kept, and a wrong mark is stored as 0, not as NULL.
TEST_F(GivenTest, MarkedOnTheComputerAndKeptAsItWasGiven) {
  auto kept = S().PutGiven(ctx_, 3, Given{1, "", false, "{\"correct\":\"a\"}"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Answer, "");
  EXPECT_EQ(kept->Correct, std::optional<bool>(false));
  auto correct = QueryInt(S().Database(), ctx_, "SELECT correct FROM given");
  ASSERT_TRUE(correct && correct->has_value());
  EXPECT_EQ(**correct, 0);
  // Without a mark, NULL; without a reveal, NULL.
  ASSERT_TRUE(S().PutGiven(ctx_, 3, Given{2, "x", std::nullopt, ""}));
  // Reading gives an empty reveal for a NULL cell too, so the columns themselves are checked.
  auto nulls = QueryInt(S().Database(), ctx_,
                        "SELECT COUNT(*) FROM given WHERE question_id = 2 AND correct IS NULL "
                        "AND reveal IS NULL");
  EXPECT_EQ(nulls->value_or(0), 1);
}

// With no row to conflict with, the insert goes through whole, and the answer that a later mark
// would ignore is kept.
TEST_F(GivenTest, ServerMarkWithoutARowKeepsTheAnswerNow) {
  ASSERT_TRUE(S().ServerMark(ctx_, 4, Given{7, "given on the web", true, "{}"}));
  auto list = S().GivenIn(ctx_, 4);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Answer, "given on the web");
  EXPECT_EQ((*list)[0].Correct, std::optional<bool>(true));
  auto at = QueryInt(S().Database(), ctx_, "SELECT at FROM given");
  EXPECT_EQ(at->value_or(0), clock_->NowMs());
}

TEST_F(GivenTest, GivenInListsInTheOrderFirstKeptAndOnlyItsSession) {
  auto none = S().GivenIn(ctx_, 5);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // 30 and 10 in the same millisecond keep the order in which they came.
  for (std::int64_t q : {30, 10}) ASSERT_TRUE(S().PutGiven(ctx_, 5, Given{q, "a", {}, ""}));
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(S().PutGiven(ctx_, 5, Given{20, "a", {}, ""}));
  ASSERT_TRUE(S().PutGiven(ctx_, 6, Given{1, "other session", {}, ""}));
  clock_->Advance(std::chrono::milliseconds(1));
  // Given again later, and marked: keeps its first place.
  ASSERT_TRUE(S().PutGiven(ctx_, 5, Given{30, "again", true, ""}));
  // Both writes to 30 come at the latest time and hit the conflict, which leaves `at` and the
  // rowid alone. Sorting by `at`, then rowid, gives 30 and 10 from the first millisecond, then 20.
  ASSERT_TRUE(S().ServerMark(ctx_, 5, Given{30, "again", true, ""}));

  auto list = S().GivenIn(ctx_, 5);
  ASSERT_TRUE(list);
  std::vector<std::int64_t> order;
  for (const Given& g : *list) order.push_back(g.QuestionID);
  EXPECT_EQ(order, (std::vector<std::int64_t>{30, 10, 20}));
}

// A replaced answer takes its own marking or none, keeps its place, and the
// platform's later mark lands on it.
TEST_F(GivenTest, ReplaceGivenTakesTheNewestAnswerWithItsOwnMark) {
  ASSERT_TRUE(S().PutGiven(ctx_, 5, Given{1, "a", true, "R1"}));
  ASSERT_TRUE(S().PutGiven(ctx_, 5, Given{2, "x", {}, ""}));
  clock_->Advance(std::chrono::milliseconds(1));
  // Unlike ServerMark, a replace overwrites the reveal even with none, so "R1" must go. The clock
  // has moved, so a renewed `at` would put question 1 behind question 2.
  auto kept = S().ReplaceGiven(ctx_, 5, Given{1, "b", std::nullopt, ""});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Answer, "b");
  auto list = S().GivenIn(ctx_, 5);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].QuestionID, 1);
  EXPECT_EQ((*list)[0].Answer, "b");
  // Tests that the optional is empty; a mark of false would fail here.
  EXPECT_FALSE((*list)[0].Correct);
  EXPECT_EQ((*list)[0].Reveal, "");

  ASSERT_TRUE(S().ServerMark(ctx_, 5, Given{1, "", false, "P"}));
  // Question 3 has no row yet, so the replace inserts one and it comes last in the list.
  ASSERT_TRUE(S().ReplaceGiven(ctx_, 5, Given{3, "new", true, "R3"}));
  list = S().GivenIn(ctx_, 5);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Answer, "b");
  EXPECT_EQ((*list)[0].Correct, false);
  EXPECT_EQ((*list)[0].Reveal, "P");
  EXPECT_EQ((*list)[2].Answer, "new");
  EXPECT_EQ((*list)[2].Correct, true);
}

TEST_F(GivenTest, AnotherUnreadableAnswerDoesNotFailAPut) {
  ASSERT_TRUE(S().PutGiven(ctx_, 8, Given{1, "one", {}, ""}));
  ASSERT_TRUE(S().PutGiven(ctx_, 8, Given{2, "two", {}, ""}));
  // Puts the cell sealed for 8:2 into row 8:1, where it does not open because the id differs.
  Exec(
      "UPDATE given SET answer = (SELECT answer FROM given WHERE question_id = 2) "
      "WHERE question_id = 1");
  // PutGiven reads back just its own question's row, so the damaged one is never opened.
  auto kept = S().PutGiven(ctx_, 8, Given{3, "three", true, ""});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Answer, "three");
  // The unreadable one itself still reports its error.
  auto again = S().PutGiven(ctx_, 8, Given{1, "one", {}, ""});
  // The insert does nothing on the conflict, and reading the kept row back then fails on its
  // answer cell.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "answer 8:1: seal: unreadable with this key");
}

}  // namespace
}  // namespace velkora::store::testing
