/*
 * Runs the construction validator over tables of small edits to one fixture, a 20 by 15 cm sheet
 * with a protractor and two steps. A case pairs an edit with the exact message it must produce, or
 * with an empty string where the sheet must pass. Since the validator stops at its first failure,
 * an edit usually leaves the rest of the sheet valid so that the intended rule is the one that
 * answers. Messages count steps from 1, so the length at index 0 is reported as step 1.
 */
#include "labs/construction.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// Spelled out in full, not built from the validator's constants, so a changed limit or wording
// shows up as a failing case.
const char* const kSheet = "a construction lab's sheet is 10 to 30 cm each way";
const char* const kNames =
    "a construction lab's point names are 1 or 2 characters each and never repeat";
const char* const kCalculated =
    "a construction lab's calculated steps are different checked steps of the practical, in cm or "
    "°";
const char* const kMeasured =
    "a construction lab needs a checked step that is measured on the figure: a number step in cm "
    "or °";

// Gives a reference, so edits land in the practical itself. Lab and Construction are dereferenced
// unchecked and must both be present.
ConstructionLab& sheet(Practical& p) {
  return *p.Lab->Construction;
}

// The fixture's steps: 0 a length (7.5 cm), 1 an angle (60°).
Step& length(Practical& p) {
  return p.Steps[0];
}
Step& angle(Practical& p) {
  return p.Steps[1];
}

TEST(ConstructionLab, Sheet) {
  const LabCase cases[] = {
      {"fixture", nullptr, ""},
      {"10 by 30",
       [](Practical& p) {
         // The two ends of the range together. The diagonal is about 31.6 cm, so the fixture's 7.5
         // cm length still fits.
         sheet(p).WidthCM = 10;
         sheet(p).HeightCM = 30;
       },
       ""},
      {"width 9", [](Practical& p) { sheet(p).WidthCM = 9; }, kSheet},
      {"width 31", [](Practical& p) { sheet(p).WidthCM = 31; }, kSheet},
      {"height 9", [](Practical& p) { sheet(p).HeightCM = 9; }, kSheet},
      {"height 31", [](Practical& p) { sheet(p).HeightCM = 31; }, kSheet},
      {"height huge",
       [](Practical& p) { sheet(p).HeightCM = std::numeric_limits<std::int64_t>::max(); }, kSheet},
      {"protractor Measure", [](Practical& p) { sheet(p).Protractor = "Measure"; },
       "a construction lab's protractor is none, measure or draw"},
      {"protractor draw", [](Practical& p) { sheet(p).Protractor = "draw"; }, ""},
      {"protractor empty", [](Practical& p) { sheet(p).Protractor = ""; },
       "a construction lab's protractor is none, measure or draw"},
  };
  expectLabCases("construction", cases);
}

TEST(ConstructionLab, PointNames) {
  const LabCase cases[] = {
      {"A, B, AB",
       [](Practical& p) {
         sheet(p).Labels = {"A", "B", "AB"};
       },
       ""},
      {"thirteen",
       [](Practical& p) {
         // The names are all different and one letter long, which leaves the count as the only
         // rule broken.
         sheet(p).Labels = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M"};
       },
       "a construction lab offers at most 12 names for points"},
      {"empty",
       [](Practical& p) {
         sheet(p).Labels = {"A", ""};
       },
       kNames},
      {"three letters", [](Practical& p) { sheet(p).Labels = {"ABC"}; }, kNames},
      {"A twice",
       [](Practical& p) {
         // The repeat is not next to its twin, so the check has to look back at all the earlier
         // names and not just the previous one.
         sheet(p).Labels = {"A", "B", "A"};
       },
       kNames},
      // Characters, not bytes: two Greek letters are two characters.
      {"two Greek letters", [](Practical& p) { sheet(p).Labels = {"αβ"}; }, ""},
  };
  expectLabCases("construction", cases);
}

// The fixture has two steps, which makes 2 the first index out of range. Taking one step out of
// the measured set still leaves the other to satisfy the final check.
TEST(ConstructionLab, CalculatedSteps) {
  const LabCase cases[] = {
      {"length calculated, angle measured", [](Practical& p) { sheet(p).Calculated = {0}; }, ""},
      {"beyond the steps", [](Practical& p) { sheet(p).Calculated = {2}; }, kCalculated},
      {"negative", [](Practical& p) { sheet(p).Calculated = {-1}; }, kCalculated},
      {"twice",
       [](Practical& p) {
         sheet(p).Calculated = {0, 0};
       },
       kCalculated},
      {"no answer",
       [](Practical& p) {
         length(p).Answer.reset();
         sheet(p).Calculated = {0};
       },
       kCalculated},
      {"in mm",
       [](Practical& p) {
         length(p).Unit = "mm";
         sheet(p).Calculated = {0};
       },
       kCalculated},
      // "°" is the degree sign alone.
      {"in º",
       [](Practical& p) {
         angle(p).Unit = "º";  // the masculine ordinal, not the degree sign
         sheet(p).Calculated = {1};
       },
       kCalculated},
      {"a 40 cm length calculated",
       [](Practical& p) {
         // 40 cm is longer than the 25 cm diagonal, but a calculated length is never laid against
         // the ruler. The angle is still measured.
         length(p).Answer = 40;
         sheet(p).Calculated = {0};
       },
       ""},
      {"all calculated",
       [](Practical& p) {
         // Both entries are valid and their order does not matter, so the list passes and the
         // failure comes from having nothing left to measure.
         sheet(p).Calculated = {1, 0};
       },
       kMeasured},
  };
  expectLabCases("construction", cases);
}

// Sides of 20 and 15 give a diagonal of exactly 25, so the upper limit can be tried on the edge
// itself. The lower limit, 0, is excluded.
TEST(ConstructionLab, MeasuredLengths) {
  const LabCase cases[] = {
      {"the diagonal, 25 cm", [](Practical& p) { length(p).Answer = 25; }, ""},
      {"25.1 cm", [](Practical& p) { length(p).Answer = 25.1; },
       "construction lab, step 1: a length of 25.1 cm cannot be measured on a 20 by 15 cm sheet"},
      {"40 cm", [](Practical& p) { length(p).Answer = 40; },
       "construction lab, step 1: a length of 40 cm cannot be measured on a 20 by 15 cm sheet"},
      {"0 cm", [](Practical& p) { length(p).Answer = 0; },
       "construction lab, step 1: a length of 0 cm cannot be measured on a 20 by 15 cm sheet"},
      {"tolerance 0.05", [](Practical& p) { length(p).Tolerance = 0.05; },
       "construction lab, step 1: the ruler reads to 0.1 cm, so the tolerance cannot be finer than "
       "that"},
      {"tolerance 0.1", [](Practical& p) { length(p).Tolerance = 0.1; }, ""},
      {"a text step in cm is passed over",
       [](Practical& p) {
         // As a number step 40 cm would be refused. The kind is looked at before the answer, and
         // the angle serves as the measured step.
         length(p).Kind = "text";
         length(p).Answer = 40;
       },
       ""},
  };
  expectLabCases("construction", cases);
}

TEST(ConstructionLab, MeasuredAngles) {
  const LabCase cases[] = {
      {"180°", [](Practical& p) { angle(p).Answer = 180; }, ""},
      {"181°", [](Practical& p) { angle(p).Answer = 181; },
       "construction lab, step 2: the protractor reads angles up to 180°, not 181°"},
      {"0°", [](Practical& p) { angle(p).Answer = 0; },
       "construction lab, step 2: the protractor reads angles up to 180°, not 0°"},
      {"tolerance 0.5", [](Practical& p) { angle(p).Tolerance = 0.5; },
       "construction lab, step 2: the protractor reads to 1°, so the tolerance cannot be finer "
       "than that"},
      {"no protractor", [](Practical& p) { sheet(p).Protractor = "none"; },
       "construction lab, step 2: an angle is measured with the protractor, which this sheet does "
       "not have"},
      {"no protractor, angle calculated",
       [](Practical& p) {
         // Without a protractor an angle may still be worked out, and the length is left to be
         // measured with the ruler.
         sheet(p).Protractor = "none";
         sheet(p).Calculated = {1};
       },
       ""},
  };
  expectLabCases("construction", cases);
}

TEST(ConstructionLab, NeedsAMeasuredStep) {
  const LabCase cases[] = {
      {"no steps", [](Practical& p) { p.Steps.Reset(); }, kMeasured},
      {"only mm",
       [](Practical& p) {
         length(p).Unit = "mm";
         // Removes the angle, the last of the two steps, leaving only the length in mm.
         p.Steps.pop_back();
       },
       kMeasured},
      {"no answers",
       [](Practical& p) {
         // Both answers have to go, since either one alone would count as a measured step.
         length(p).Answer.reset();
         angle(p).Answer.reset();
       },
       kMeasured},
  };
  expectLabCases("construction", cases);
}

}  // namespace
}  // namespace velkora::labs
