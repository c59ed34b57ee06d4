/*
 * Pins the shared validator rules on one small table and one short list of steps, both built in
 * memory with no fixture file. The table tests each build their own copy of the same four columns
 * and two rows, whose cells mix a readable number, a word, an empty string and a lone blank.
 * Indexes and doubles are fed in at a limit and just past it, so a changed comparison or a lost
 * range check fails an expectation.
 */
#include "labs/kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The largest index a setting can hold. An index reader that added one to it, or narrowed it
// before its range check, would overflow or wrap round.
constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

// Columns 0 and 1 leave their kind out and so count as number columns, while 2 is text and 3 is a
// bit. The tests name cells by position, so moving one changes what several of them prove.
ObservationTable fourColumns() {
  ObservationTable t;
  t.Columns = {
      Column{.Heading = "l", .Unit = "cm"}, Column{.Heading = "t", .Unit = "s", .Tolerance = 0.1},
      Column{.Heading = "colour", .Kind = "text", .Match = "ignore_case", .Spaces = "collapse"},
      Column{.Heading = "on", .Kind = "bit"}};
  t.Rows = {{"50 cm", "", "", "1"}, {"x", " ", "", "0"}};
  // The second row puts a number under the text column, so labExpected is seen to go by the entry
  // and not by the column's kind.
  t.Expected = {{std::nullopt, Expect{.Number = 2.0}, Expect{.Text = {"pale  Blue"}}, std::nullopt},
                {std::nullopt, std::nullopt, Expect{.Number = 3}, std::nullopt}};
  return t;
}

// Turns a pass into "" and a failure into its sentence. The vector is taken by value so that a
// braced list can be passed, and it outlives the span labColumns looks at.
std::string columnsOutcome(const ObservationTable* t, std::vector<std::int64_t> cols) {
  auto r = labColumns("a pendulum lab", t, cols);
  return r ? "" : r.error().Text();
}

TEST(LabKit, ColumnsMustBeDifferentColumnsOfTheTable) {
  const ObservationTable t = fourColumns();
  const std::string range =
      "a pendulum lab's columns must be different columns of the table (0 to 3)";
  // Column 3 is a bit column and still passes: labColumns checks place and difference, and kinds
  // are left to numberColumns.
  EXPECT_EQ(columnsOutcome(&t, {0, 1, 3}), "");
  EXPECT_EQ(columnsOutcome(&t, {}), "");
  EXPECT_EQ(columnsOutcome(&t, {1, 1}), range);
  EXPECT_EQ(columnsOutcome(&t, {4}), range);
  EXPECT_EQ(columnsOutcome(&t, {-1}), range);
  EXPECT_EQ(columnsOutcome(&t, {kHuge}), range);
  EXPECT_EQ(columnsOutcome(&t, {std::numeric_limits<std::int64_t>::min()}), range);
  const std::string needs =
      "a pendulum lab needs the practical's table: its readings are recorded in it";
  EXPECT_EQ(columnsOutcome(nullptr, {0}), needs);
  ObservationTable noRows = t;
  // The columns stay, so the missing rows alone bring the same sentence as a null table.
  noRows.Rows = List<List<std::string>>::Empty();
  EXPECT_EQ(columnsOutcome(&noRows, {0}), needs);
}

TEST(LabKit, CellsOutsideTheTableAreNone) {
  const ObservationTable t = fourColumns();
  EXPECT_NE(column(t, 3), nullptr);
  EXPECT_EQ(column(t, 4), nullptr);
  EXPECT_EQ(column(t, -1), nullptr);
  EXPECT_EQ(cell(t, 2, 0), nullptr);
  EXPECT_EQ(cell(t, kHuge, kHuge), nullptr);
  EXPECT_EQ(cell(t, -1, 0), nullptr);
  ASSERT_NE(cell(t, 1, 0), nullptr);
  EXPECT_EQ(*cell(t, 1, 0), "x");
  EXPECT_FALSE(givenNumber(t, -1, 0));
  EXPECT_FALSE(givenNumber(t, 0, kHuge));
  EXPECT_FALSE(labExpected(t, kHuge, 1));
  EXPECT_FALSE(labExpected(t, 0, -1));
  EXPECT_TRUE(numberColumns(t, std::vector<std::int64_t>{0, 1}));
  EXPECT_FALSE(numberColumns(t, std::vector<std::int64_t>{0, 2}));
  EXPECT_FALSE(numberColumns(t, std::vector<std::int64_t>{3}));
  EXPECT_FALSE(numberColumns(t, std::vector<std::int64_t>{4}));
}

TEST(LabKit, GivenCellsReadUnderTheirUnit) {
  const ObservationTable t = fourColumns();
  // "50 cm" reads as 50 because cm is the unit of column 0.
  EXPECT_EQ(givenNumber(t, 0, 0), 50.0);
  EXPECT_FALSE(givenNumber(t, 1, 0));  // "x"
  EXPECT_FALSE(givenNumber(t, 0, 1));  // empty
}

TEST(LabKit, LearnerCellsMustBeEmpty) {
  const ObservationTable t = fourColumns();
  EXPECT_TRUE(learnerEmpty(t, 0, 1));
  EXPECT_FALSE(learnerEmpty(t, 1, 1));  // a blank is still text
  EXPECT_FALSE(learnerEmpty(t, 0, 0));
}

TEST(LabKit, ExpectedNumbers) {
  ObservationTable t = fourColumns();
  EXPECT_EQ(labExpected(t, 0, 1), 2.0);
  EXPECT_FALSE(labExpected(t, 0, 0));  // null
  EXPECT_FALSE(labExpected(t, 0, 2));  // a text
  EXPECT_EQ(labExpected(t, 1, 2), 3.0);
  // Takes the whole grid away, which must answer none just as a null entry does.
  t.Expected.Reset();
  EXPECT_FALSE(labExpected(t, 0, 1));  // no grid
}

TEST(LabKit, ExpectedNumberWithinToleranceAndTheAbsoluteSlack) {
  const ObservationTable t = fourColumns();
  // Expected 2.0 with tolerance 0.1; the bench's value may be 0.1 away.
  EXPECT_TRUE(expectedNumberAgrees(t, 0, 1, 2.1));
  // In doubles 2.0 − 1.9 comes out a hair above 0.1, so without the slack this edge would fail.
  EXPECT_TRUE(expectedNumberAgrees(t, 0, 1, 1.9));
  EXPECT_TRUE(expectedNumberAgrees(t, 0, 1, 2.1 + 0.5e-9));
  EXPECT_FALSE(expectedNumberAgrees(t, 0, 1, 2.1 + 2e-9));
  // Not-a-number compares false with everything, so it can never agree.
  EXPECT_FALSE(expectedNumberAgrees(t, 0, 1, std::numeric_limits<double>::quiet_NaN()));
  // A null entry is not compared.
  EXPECT_TRUE(expectedNumberAgrees(t, 0, 0, 1e9));
  // The slack is absolute: a large value gets no more of it.
  EXPECT_TRUE(agrees(1e6 + 0.1, 1e6, 0.1));
  // The excess of 1e-6 is a thousand times the slack. A margin scaled to the value, 1e-9 × 1e6 =
  // 0.001, would have let it through.
  EXPECT_FALSE(agrees(1e6 + 0.1 + 1e-6, 1e6, 0.1));
}

TEST(LabKit, ExpectedTextUnderTheColumnsMatchAndSpaces) {
  const ObservationTable t = fourColumns();
  // Both settings are needed here: ignore_case for the P and the B, collapse for the double space
  // in the expected text.
  EXPECT_TRUE(expectedTextAgrees(t, 0, 2, "Pale blue"));
  EXPECT_FALSE(expectedTextAgrees(t, 0, 2, "blue"));
  EXPECT_TRUE(expectedTextAgrees(t, 0, 0, "anything"));  // null entry
}

Practical withSteps() {
  Practical p;
  p.Steps = {Step{.Prompt = "T?", .Kind = "number", .Unit = "°C", .Answer = 20, .Tolerance = 0.5},
             Step{.Prompt = "Why?", .Kind = "text", .Accept = {"heat"}},
             Step{.Prompt = "n?", .Kind = "number"}};
  return p;
}

TEST(LabKit, StepsASettingNames) {
  const Practical p = withSteps();
  EXPECT_EQ(checkStep(p, 0, "°C", 20.5), StepFault::kNone);
  EXPECT_EQ(checkStep(p, 0, "°C", 20.5 + 2e-9), StepFault::kWrong);
  EXPECT_EQ(checkStep(p, 0, std::nullopt, 19.6), StepFault::kNone);
  // The value 20 agrees exactly, so the unit's spelling alone causes the fault.
  EXPECT_EQ(checkStep(p, 0, "° C", 20), StepFault::kNotNumber);
  EXPECT_EQ(checkStep(p, 1, std::nullopt, 0), StepFault::kNotNumber);  // a text step
  EXPECT_EQ(checkStep(p, 2, std::nullopt, 0), StepFault::kNotNumber);  // no answer
  EXPECT_EQ(checkStep(p, 3, std::nullopt, 0), StepFault::kMissing);
  EXPECT_EQ(checkStep(p, -1, std::nullopt, 0), StepFault::kMissing);
  EXPECT_EQ(checkStep(p, kHuge, std::nullopt, 0), StepFault::kMissing);
}

TEST(LabKit, NearWholeAndLimits) {
  EXPECT_TRUE(nearWhole(2.0000000001, 1e-6));
  EXPECT_TRUE(nearWhole(-2.9999999, 1e-6));
  EXPECT_FALSE(nearWhole(2.5, 0.4));  // 2.5 rounds to 3, half a unit away
  // The margin is inclusive: 2.5 lies exactly 0.5 from 3.
  EXPECT_TRUE(nearWhole(2.5, 0.5));
  EXPECT_TRUE(nearWhole(-2.5, 0.5));
  EXPECT_FALSE(nearWhole(std::numeric_limits<double>::quiet_NaN(), 1));
  EXPECT_TRUE(noMore(5 + 1e-9, 5));
  EXPECT_FALSE(noMore(5 + 2e-9, 5));
  EXPECT_TRUE(noLess(5 - 1e-9, 5));
  EXPECT_FALSE(noLess(5 - 2e-9, 5));
  // A check written as "not greater than the limit" would pass not-a-number, so the comparison has
  // to be one that must hold.
  EXPECT_FALSE(noMore(std::numeric_limits<double>::quiet_NaN(), 5));
  EXPECT_FALSE(noLess(std::numeric_limits<double>::quiet_NaN(), 5));
}

}  // namespace
}  // namespace velkora::labs
