/*
 * Two tables drive these tests, one per function, with plain strings in and out and no outbox or
 * network. Merge cases run as separately named parameterized tests, whose expected text is
 * compared exactly, so a changed digit, space or order fails. Refusal cases share one test and
 * loop over status and reply pairs.
 */
#include "outbox/sending.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::outbox {
namespace {

// An empty `want` can stand for failure because a successful merge gives at least
// {"answers":null}.
struct MergeCase {
  std::string name;
  std::vector<std::string> bodies;
  std::string want;  // empty when the merge must fail
};

class MergeAnswers : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeAnswers, JoinsTheListsInOrderOrFails) {
  const MergeCase& c = GetParam();
  // The views point into the strings of the parameter, which outlives the test body, so nothing is
  // copied.
  std::vector<std::string_view> views(c.bodies.begin(), c.bodies.end());
  auto got = mergeAnswers(views);
  if (c.want.empty()) {
    // The streamed value is evaluated only when the assertion fails, which is just when `got`
    // holds one; the error text further down relies on the same rule.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_FALSE(got.error().Text().empty());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, c.want);
}

// Each name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. Values such as 1.50 and 2e3 would come out differently if the merge parsed and
// rewrote numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeAnswers,
    testing::Values(
        MergeCase{"one", {R"({"answers":[{"q":1}]})"}, R"({"answers":[{"q":1}]})"},
        MergeCase{"keeps_order_and_numbers_as_they_came",
                  {R"({"answers": [ {"q":1, "v":1.50} , 2e3 ]})", R"({"x":1,"answers":["a,]b"]})"},
                  R"({"answers":[{"q":1,"v":1.50},2e3,"a,]b"]})"},
        MergeCase{"member_case_ignored_later_duplicate_wins",
                  {R"({"Answers":[1],"ANSWERS":[2,3]})"},
                  R"({"answers":[2,3]})"},
        MergeCase{
            "missing_null_and_empty_add_nothing",
            {R"({"other":1})", R"({"answers":null})", R"({"answers":[]})", R"({"answers":[4]})"},
            R"({"answers":[4]})"},
        MergeCase{"all_empty_is_null", {R"({"answers":[]})", R"({})"}, R"({"answers":null})"},
        MergeCase{"nested_lists_stay_whole",
                  {R"({"answers":[[1,[2,3]],{"a":[4,5]}]})"},
                  R"({"answers":[[1,[2,3]],{"a":[4,5]}]})"},
        MergeCase{
            "escaped_quote_in_text", {R"({"answers":["a\"],"]})"}, R"({"answers":["a\"],"]})"},
        MergeCase{"not_json", {R"({"answers":[1]})", "not json"}, ""},
        MergeCase{"empty_body", {""}, ""}, MergeCase{"array_body", {"[1,2]"}, ""},
        MergeCase{"answers_not_a_list", {R"({"answers":"x"})"}, ""}),
    [](const auto& info) { return info.param.name; });

// The blank detail gives the phrase, yet " Closed " keeps its spaces: trimming decides blankness
// only. Status 499 has no phrase here, so its result is empty.
TEST(ProblemDetail, TakesTheDetailOrTheReasonPhrase) {
  struct Case {
    int status;
    std::string reply;
    std::string want;
  } cases[] = {
      {404, R"({"detail":"  "})", "Not Found"},      {404, R"({"detail":"Closed"})", "Closed"},
      {404, R"({"Detail":" Closed "})", " Closed "}, {422, "", "Unprocessable Entity"},
      {422, "<html>", "Unprocessable Entity"},       {400, R"({"detail":5})", "Bad Request"},
      {400, R"(["detail"])", "Bad Request"},         {499, "", ""},
  };
  for (const Case& c : cases) {
    // A failed expectation does not stop the loop, so the remaining rows still run; the status and
    // reply tell which row failed.
    EXPECT_EQ(problemDetail(c.status, c.reply), c.want) << c.status << " " << c.reply;
  }
}

}  // namespace
}  // namespace velkora::outbox
