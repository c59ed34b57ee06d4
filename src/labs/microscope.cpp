/*
 * Checks that a microscope lab can be carried out and that its table agrees with the slide.
 * validate goes from the bench settings to the objectives, the cells, the table's columns and then
 * the rows, and returns the first failure, so later steps lean on what earlier ones proved, such
 * as a table being present. Each lab row is matched by position to a table row, and its two bench
 * values, worked out through epu, are held against the learner's cells and the expected answers.
 */
#include "labs/microscope.h"

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <tuple>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr std::size_t kFewestObjectives = 2;
constexpr std::size_t kMostObjectives = 3;
// A cell's name is one or two bytes: a letter, or an accented one.
constexpr std::size_t kLongestName = 2;
// The graticule has 100 divisions; less than 3 cannot be read.
constexpr double kFewestDivisions = 3;
constexpr double kMostDivisions = 90;
// Both ends are allowed for the N given in a micrometer row. The error text takes 100 from the
// constant but has 10 written in it.
constexpr std::int64_t kFewestMicrometer = 10;
constexpr std::int64_t kMostMicrometer = 100;

bool knownPower(std::int64_t p) {
  return p == 4 || p == 10 || p == 40;
}

Result<void> validateObjectives(const MicroscopeLab& s) {
  if (s.Objectives.size() < kFewestObjectives || s.Objectives.size() > kMostObjectives) {
    return Fail(Error("a microscope lab has 2 or 3 objectives"));
  }
  for (std::size_t j = 0; j < s.Objectives.size(); ++j) {
    const MicroscopeObjective& o = s.Objectives[j];
    // Demanding a power above the one before rules out repeats as well as disorder, and leaves epu
    // a single match. The first objective has nothing before it, hence the j > 0.
    if (!knownPower(o.Power) || (j > 0 && o.Power <= s.Objectives[j - 1].Power)) {
      return Fail(
          Error("a microscope lab's objectives are ×4, ×10 or ×40, each once, lowest power first"));
    }
    // A division seen in the eyepiece is the power times the length it covers on the slide: ×4 of
    // 25 µm gives 100 µm. The range also keeps each epu at 1.5 µm or more (60 ÷ 40), so validate
    // can divide by it.
    const double inEyepiece = static_cast<double>(o.Power) * o.EpuUm;
    if (!between(inEyepiece, 60, 150)) {
      return Fail(Errorf(
          "a microscope lab's ×%d objective makes one graticule division %.0f µm in the eyepiece; "
          "it should be 60 to 150 µm",
          o.Power, inEyepiece));
    }
  }
  return Ok();
}

Result<void> validateCells(const MicroscopeLab& s) {
  std::set<std::string> names;
  for (std::size_t j = 0; j < s.Cells.size(); ++j) {
    const MicroscopeCell& c = s.Cells[j];
    // The insert runs only for a name of allowed size and fails on one already seen. The message
    // gives the cell's number because its name may be empty or shared.
    if (c.Name.empty() || c.Name.size() > kLongestName || !names.insert(c.Name).second) {
      return Fail(Errorf("microscope lab, cell %d needs a letter of its own", j + 1));
    }
    // A nucleus of exactly a third passes: 60 µm allows 20. Above 120 µm the 40 µm cap is the
    // tighter limit.
    if (!between(c.LengthUm, 50, 500) || !between(c.NucleusUm, 5, 40) ||
        !(c.NucleusUm <= c.LengthUm / 3)) {
      return Fail(Errorf(
          "microscope lab, cell %s: 50 to 500 µm long, with a nucleus of 5 to 40 µm, less than a "
          "third of its length",
          c.Name));
    }
  }
  return Ok();
}

// A bench value of a row and the table column it goes in.
struct Reading {
  std::int64_t column;
  double value;
};

}  // namespace

std::optional<double> epu(const MicroscopeLab& lab, std::int64_t power) {
  for (const MicroscopeObjective& o : lab.Objectives) {
    if (o.Power == power) return o.EpuUm;
  }
  return std::nullopt;
}

Result<void> validate(const MicroscopeLab& s, const ObservationTable* table) {
  if (s.Eyepiece < 5 || s.Eyepiece > 15) {
    return Fail(Error("a microscope lab's eyepiece magnifies 5 to 15 times"));
  }
  if (!between(s.StageDivisionUm, 1, 100)) {
    return Fail(Error("a microscope lab's stage micrometer divisions are 1 to 100 µm"));
  }
  if (auto r = validateObjectives(s); !r) return r;
  if (auto r = validateCells(s); !r) return r;
  const std::array<std::int64_t, 3> columns = {s.EyepieceColumn, s.StageColumn, s.LengthColumn};
  // labColumns has to come first: it turns away a lab without a table, and table is dereferenced
  // from the next check on.
  if (auto r = labColumns("a microscope lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a microscope lab's columns of divisions and lengths hold numbers"));
  }
  if (s.Rows.size() != table->Rows.size()) {
    return Fail(Errorf(
        "a microscope lab says what each row of the table measures: it has %d, the table has %d "
        "rows",
        s.Rows.size(), table->Rows.size()));
  }

  // A cell may be measured again under another objective, and its nucleus under the same one; only
  // all three parts alike make a repeat.
  std::set<std::tuple<std::string, std::int64_t, std::int64_t>> measured;
  for (std::size_t j = 0; j < s.Rows.size(); ++j) {
    const MicroscopeRow& row = s.Rows[j];
    const auto r = static_cast<std::int64_t>(j);
    const std::optional<double> e = epu(s, row.Objective);
    if (!e) {
      return Fail(Errorf("microscope lab, table row %d: there is no ×%d objective on the nosepiece",
                         r + 1, row.Objective));
    }
    if (!measured.emplace(row.Measure, row.Objective, row.Cell).second) {
      return Fail(Errorf("microscope lab, table row %d repeats a measurement", r + 1));
    }

    std::array<Reading, 2> readings{};
    if (row.Measure == "micrometer") {
      if (row.Cell != 0) {
        return Fail(
            Errorf("microscope lab, table row %d: the stage micrometer has no cell", r + 1));
      }
      const std::optional<double> n = givenNumber(*table, r, s.EyepieceColumn);
      if (!n || *n != std::round(*n) || *n < kFewestMicrometer || *n > kMostMicrometer) {
        return Fail(Errorf(
            "microscope lab, table row %d: the eyepiece divisions the micrometer is read against "
            "must be given, a whole number from 10 to %d",
            r + 1, kMostMicrometer));
      }
      // N divisions cover epu × N µm: 10 × 50 is 500 µm, or 50 stage divisions of 10 µm. The
      // eyepiece column is left out since its value is given, not the learner's.
      readings = {Reading{s.StageColumn, *e * *n / s.StageDivisionUm},
                  Reading{s.LengthColumn, *e * *n}};
    } else if (row.Measure == "cell" || row.Measure == "nucleus") {
      if (row.Cell < 0 || static_cast<std::uint64_t>(row.Cell) >= s.Cells.size()) {
        return Fail(
            Errorf("microscope lab, table row %d: there is no marked cell %d", r + 1, row.Cell));
      }
      const MicroscopeCell& c = s.Cells[static_cast<std::size_t>(row.Cell)];
      const double length = row.Measure == "cell" ? c.LengthUm : c.NucleusUm;
      // A 200 µm cell at 10 µm a division reads 20. The limits below go through noMore and noLess
      // because a quotient such as 149.4 ÷ 1.66 may miss 90 by a rounding error.
      const double divisions = length / *e;
      if (!noMore(divisions, kMostDivisions)) {
        return Fail(
            Errorf("microscope lab, table row %d: %.0f µm is %.0f eyepiece divisions with the ×%d "
                   "objective, too long to measure against the graticule",
                   r + 1, length, divisions, row.Objective));
      }
      if (!noLess(divisions, kFewestDivisions)) {
        return Fail(Errorf(
            "microscope lab, table row %d: %.1f µm is under 3 eyepiece divisions with the ×%d "
            "objective, too small to measure",
            r + 1, length, row.Objective));
      }
      // Tested ahead of the shared loop to give this column its own message; the loop would catch
      // it too, with a more general one.
      if (!learnerEmpty(*table, r, s.EyepieceColumn)) {
        return Fail(Errorf(
            "microscope lab, table row %d: the eyepiece divisions are the learner's reading, so "
            "the cell must be empty",
            r + 1));
      }
      readings = {Reading{s.EyepieceColumn, divisions}, Reading{s.LengthColumn, length}};
    } else {
      return Fail(
          Errorf("microscope lab, table row %d: measure is micrometer, cell or nucleus", r + 1));
    }

    // Both tests finish for the first column before the second is looked at, so a wrong expected
    // value in the first is reported ahead of a filled cell in the second.
    for (const Reading& reading : readings) {
      if (!learnerEmpty(*table, r, reading.column)) {
        return Fail(Errorf(
            "microscope lab, table row %d: what is read and worked out is the learner's, so the "
            "cell must be empty",
            r + 1));
      }
      if (!expectedNumberAgrees(*table, r, reading.column, reading.value)) {
        return Fail(Errorf(
            "microscope lab, table row %d: the slide gives %.2f, which the table would mark wrong",
            r + 1, reading.value));
      }
    }
  }
  return Ok();
}

}  // namespace velkora::labs
