/*
 * Works out where a titration ends and checks an authored lab against it. TitrationEndPoint gives
 * the exact volume of acid, and TitrationTitre the burette mark that a learner would read for it.
 * validate stops at the first problem: settings, then the end point, then the table's rows and
 * rough column, then the cells from that column on. The order matters, since the end point divides
 * by a concentration already held to 0.01 or more, and the cells are reached by indexes already
 * checked.
 */
#include "labs/titration.h"

#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr std::size_t kName = 60;
constexpr double kStep = 0.05;       // the burette's finest reading, cm³
constexpr double kStepSlack = 1e-6;  // of a step: a float just over a multiple keeps it

bool named(const std::string& name) {
  // Counts characters, not bytes, so an accented letter may take two bytes and still be one. A
  // lone space passes as a name.
  const std::size_t n = utf8::Count(name);
  return n >= 1 && n <= kName;
}

}  // namespace

double TitrationEndPoint(const TitrationLab& s) {
  // Moles of base times AcidPerBase are the moles of acid needed, and the cm³ carry through: 0.1 ×
  // 25 × 1 / 0.12 ≈ 20.83. AcidMolarity must not be zero.
  return s.BaseMolarity * s.PipetteCm3 * s.AcidPerBase / s.AcidMolarity;
}

double TitrationTitre(double v) {
  // 20.8333 / 0.05 is 416.67 steps, which goes up to 417, or 20.85 cm³: the first mark at which
  // enough acid has run in.
  return std::ceil(v / kStep - kStepSlack) * kStep;
}

Result<void> validate(const TitrationLab& s, const ObservationTable* table) {
  if (!named(s.AcidName) || !named(s.BaseName)) {
    return Fail(
        Error("a titration lab names its acid and its base, in at most 60 characters each"));
  }
  if (!between(s.AcidMolarity, 0.01, 2) || !between(s.BaseMolarity, 0.01, 2)) {
    return Fail(Error("a titration lab's concentrations must be 0.01 to 2 mol dm⁻³"));
  }
  if (!between(s.AcidPerBase, 0.5, 3)) {
    return Fail(Error(
        "a titration lab's acid_per_base (moles of acid to one mole of base) must be 0.5 to 3"));
  }
  if (!between(s.PipetteCm3, 10, 50)) {
    return Fail(Error("a titration lab's pipette must deliver 10 to 50 cm³"));
  }
  if (s.Indicator != "methyl_orange" && s.Indicator != "phenolphthalein") {
    return Fail(Error("a titration lab's indicator is methyl_orange or phenolphthalein"));
  }
  // The quotient may land a float's width past a limit it meets exactly
  // (0.08 × 20 × 3 ÷ 0.12 is 40.00000000000001), so the limits get the slack.
  const double v = TitrationEndPoint(s);
  if (!noLess(v, 10) || !noMore(v, 40)) {
    return Fail(
        Errorf("titration lab: the end point is at %.2f cm³; choose concentrations that put it "
               "between 10 and 40 cm³ of a 50 cm³ burette",
               v));
  }
  // A table without rows is refused as well, so rows - 1 in the next message is at least 0.
  if (table == nullptr || table->Rows.empty()) {
    return Fail(Error(
        "a titration lab needs the practical's table: its burette readings are recorded in it"));
  }
  // Signed, so that an index of -1 compares as below 0, and columns - 2 goes negative for a
  // one-column table, which leaves no valid rough column.
  const auto rows = static_cast<std::int64_t>(table->Rows.size());
  const auto columns = static_cast<std::int64_t>(table->Columns.size());
  const std::int64_t named_rows[] = {s.FinalRow, s.InitialRow, s.VolumeRow};
  bool rowsOK =
      s.FinalRow != s.InitialRow && s.FinalRow != s.VolumeRow && s.InitialRow != s.VolumeRow;
  for (std::int64_t r : named_rows) rowsOK = rowsOK && r >= 0 && r < rows;
  if (!rowsOK) {
    return Fail(Errorf(
        "a titration lab's final, initial and volume rows must be three different rows of the "
        "table (0 to %d)",
        rows - 1));
  }
  if (s.RoughColumn < 0 || s.RoughColumn > columns - 2) {
    return Fail(
        Error("a titration lab's rough column must be a column of the table with at least one "
              "accurate titration after it"));
  }

  const double titre = TitrationTitre(v);
  // Columns before the rough one are labels or other notes: the bench does
  // not read them.
  for (std::int64_t c = s.RoughColumn; c < columns; ++c) {
    // One column is passed at a time so that the message can name it, counted from 1.
    if (!numberColumns(*table, std::span(&c, 1))) {
      return Fail(
          Errorf("titration lab, table column %d: a titration's readings are numbers", c + 1));
    }
    for (std::int64_t r : named_rows) {
      if (!learnerEmpty(*table, r, c)) {
        return Fail(Errorf(
            "titration lab, table row %d, column %d: a burette reading is the learner's, so its "
            "cell must be empty",
            r + 1, c + 1));
      }
    }
    // Where the learner starts on the burette is the learner's choice, so
    // neither reading can be expected; only the volume between them can.
    for (std::int64_t r : {s.FinalRow, s.InitialRow}) {
      if (labExpected(*table, r, c)) {
        return Fail(
            Errorf("titration lab, table row %d, column %d: a burette reading depends on where the "
                   "learner started, so it has no expected value",
                   r + 1, c + 1));
      }
    }
    // A column may go unmarked, the rough one included; what follows applies where the table does
    // expect a volume.
    if (!labExpected(*table, s.VolumeRow, c)) continue;
    if (c == s.RoughColumn) {
      return Fail(
          Error("titration lab: the rough titration is run past the end point on purpose, so its "
                "volume has no expected value"));
    }
    // The burette mark is compared, not the raw end point: with a tolerance of 0.01 an expected
    // 20.83 is refused when the mark is 20.85.
    if (!expectedNumberAgrees(*table, s.VolumeRow, c, titre)) {
      return Fail(Errorf(
          "titration lab, table column %d: the indicator changes at %.2f cm³, which the table "
          "would mark wrong",
          c + 1, titre));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
