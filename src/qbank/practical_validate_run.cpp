// The demonstration run: its frames, their screens and readings, then its
// results table held against the practical's table.
#include <cmath>
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "practical/numbers.h"
#include "qbank/practical_cell.h"
#include "qbank/practical_validate.h"
#include "qbank/practical_validate_text.h"

namespace velkora::qbank {

using namespace practical;

namespace {

constexpr std::size_t kIntro = 1000;
constexpr std::size_t kFrames = 30;
constexpr std::size_t kImageAlt = 300;
constexpr std::size_t kCaption = 500;
constexpr std::size_t kReadings = 12;
constexpr std::size_t kReadingLabel = 80;
constexpr std::size_t kReadingValue = 60;
constexpr std::size_t kReadingUnit = 40;
constexpr std::size_t kScreenTitle = 80;
constexpr std::size_t kScreenText = 4000;
constexpr std::size_t kScreenLines = 80;
constexpr std::size_t kResultCell = 200;
// Authored values agree with the run within their tolerance and this much,
// absolute: unlike a learner's answer, nothing here is scaled.
constexpr double kSlack = 1e-9;

// strictNumber looks for this sign so that it can refuse it, because ParseNumber on its own would
// read it as a minus.
constexpr char32_t kMinusSign = 0x2212;

// Checks label, value and unit, then the place on the picture, and stops at the first fault. Both
// numbers count from 1 and serve the messages alone.
Result<void> validateReading(std::size_t frame, std::size_t number, const Reading& r,
                             bool picture) {
  if (!oneTo(r.Label, kReadingLabel)) {
    return Fail(Errorf("run frame %d, reading %d needs a label of 1 to %d characters", frame,
                       number, kReadingLabel));
  }
  if (!oneTo(r.Value, kReadingValue)) {
    return Fail(Errorf("run frame %d, reading %d needs a value of 1 to %d characters", frame,
                       number, kReadingValue));
  }
  if (chars(r.Unit) > kReadingUnit) {
    return Fail(Errorf("run frame %d, reading %d: the unit is longer than %d characters", frame,
                       number, kReadingUnit));
  }
  if (r.X.has_value() != r.Y.has_value()) {
    return Fail(
        Errorf("run frame %d, reading %d: give both x and y to put it on the picture, or neither",
               frame, number));
  }
  // The pair check above lets X stand for both coordinates: without X there is no Y either, so the
  // reading is unplaced and needs no picture. Past this line both can be dereferenced.
  if (!r.X) return Ok();
  if (!picture) {
    return Fail(Errorf("run frame %d, reading %d is placed on a picture the frame does not have",
                       frame, number));
  }
  // The ends count as on the picture: 0 across and 100 down passes, while 101 or NaN in either
  // coordinate fails.
  if (!between(*r.X, 0, 100) || !between(*r.Y, 0, 100)) {
    return Fail(
        Errorf("run frame %d, reading %d must sit on the picture (0 to 100%% across and down)",
               frame, number));
  }
  return Ok();
}

// A frame shows a picture, a screen or both. ImageKey alone decides whether there is a picture,
// and that answer goes on to each reading, so none can be placed on a frame that has just a
// screen.
Result<void> validateFrame(std::size_t number, const RunFrame& f) {
  const bool picture = !f.ImageKey.empty();
  if (!picture) {
    if (!f.Screen) return Fail(Errorf("run frame %d needs a picture or a text screen", number));
    if (!f.ImageAlt.empty()) {
      return Fail(Errorf("run frame %d describes a picture it does not have", number));
    }
  } else {
    if (!ValidImageKey(f.ImageKey)) {
      return Fail(
          Errorf("run frame %d needs a picture uploaded to velkora (PNG, JPEG or WebP)", number));
    }
    if (!oneTo(f.ImageAlt, kImageAlt)) {
      return Fail(
          Errorf("run frame %d: describe the picture in 1 to %d characters", number, kImageAlt));
    }
  }
  // An absent screen passes here; the branch above has already refused a frame that has neither a
  // screen nor a picture.
  if (auto r = validate(f.Screen, static_cast<int>(number)); !r) return r;
  if (!oneTo(f.Caption, kCaption)) {
    return Fail(Errorf("run frame %d needs a caption of 1 to %d characters", number, kCaption));
  }
  if (f.Readings.size() > kReadings) {
    return Fail(Errorf("run frame %d shows at most %d readings", number, kReadings));
  }
  for (std::size_t i = 0; i < f.Readings.size(); ++i) {
    if (auto r = validateReading(number, i + 1, f.Readings[i], picture); !r) return r;
  }
  return Ok();
}

// The given text of a table cell; empty where the table has none (a table
// that has not passed its own check may be short of rows or cells).
std::string_view givenCell(const ObservationTable& t, std::size_t r, std::size_t c) {
  if (r >= t.Rows.size() || c >= t.Rows[r].size()) return {};
  return t.Rows[r][c];
}

// It returns a reference, so the answer for a cell outside the grid needs storage that outlives
// the call, which the static empty optional gives. Such a cell counts as expecting nothing.
const std::optional<Expect>& expectedCell(const ObservationTable& t, std::size_t r, std::size_t c) {
  static const std::optional<Expect> none;
  if (r >= t.Expected.size() || c >= t.Expected[r].size()) return none;
  return t.Expected[r][c];
}

// Holds one results cell to its length, then to the given text, then to the expected value. It
// indexes t.Columns[c] without a bounds test, so the caller must first have matched the row's
// width to the columns, as validateTable does.
Result<void> validateResult(const std::string& name, std::string_view cell,
                            const ObservationTable& t, std::size_t r, std::size_t c) {
  if (!oneTo(cell, kResultCell)) {
    return Fail(Errorf("%s must be 1 to %d characters: a run fills every cell", name, kResultCell));
  }
  // An empty given cell is one left to fill, so there is nothing to repeat. Otherwise the texts
  // must be identical: "12.5" is refused where the table gives "12.50", though the numbers are
  // equal.
  const std::string_view given = givenCell(t, r, c);
  if (!given.empty() && cell != given) {
    return Fail(Errorf("%s is %q, but the table gives %q", name, cell, given));
  }
  const std::optional<Expect>& expected = expectedCell(t, r, c);
  if (!expected) return Ok();
  const Column& column = t.Columns[c];
  if (column.Kind == "text" || column.Kind == "bit") {
    if (!RightCell(column, cell, expected)) {
      return Fail(Errorf("%s is %q, but the table accepts %q there", name, cell, Shown(expected)));
    }
    return Ok();
  }
  // No unit is forgiven here, so "2.5 s" is refused even in a column measured in s.
  const std::optional<double> x = strictNumber(cell);
  if (!x || !expected->Number) {
    return Fail(Errorf("%s must be a number: the table expects %v there", name, Shown(expected)));
  }
  // Written as "not within" so that a NaN difference would fail too. With 2.5 expected and a
  // tolerance of 0.1, "2.6" passes because kSlack absorbs the rounding of the subtraction; "2.61"
  // is 0.11 away and fails.
  if (!(std::fabs(*x - *expected->Number) <= column.Tolerance + kSlack)) {
    return Fail(Errorf("%s is %s, but the table expects %v (± %v)", name, cell, Shown(expected),
                       column.Tolerance));
  }
  return Ok();
}

}  // namespace

std::optional<double> strictNumber(std::string_view text) {
  // The typed-number reader forgives a U+2212 minus and spaces; with neither
  // in the text it is exactly the strict reader of a finite float literal.
  for (std::size_t i = 0; i < text.size();) {
    // Next moves i past the code point it returns, which is why the loop header has no step.
    const char32_t cp = utf8::Next(text, i);
    if (cp == kMinusSign || utf8::IsSpace(cp)) return std::nullopt;
  }
  return ParseNumber(text, "");
}

// The introduction and the frame count come first, then the frames in order, and the results table
// last, so a fault in a frame hides one in the results.
Result<void> validate(const std::optional<Run>& run, const std::optional<ObservationTable>& table) {
  if (!run) return Ok();
  const Run& r = *run;
  if (chars(r.Intro) > kIntro) {
    return Fail(Errorf("the run's introduction is longer than %d characters", kIntro));
  }
  if (r.Frames.empty() || r.Frames.size() > kFrames) {
    return Fail(Errorf("a run has 1 to %d frames", kFrames));
  }
  for (std::size_t i = 0; i < r.Frames.size(); ++i) {
    if (auto v = validateFrame(i + 1, r.Frames[i]); !v) return v;
  }
  return validateTable(r, table);
}

Result<void> validate(const std::optional<Screen>& screen, int frame) {
  if (!screen) return Ok();
  if (chars(screen->Title) > kScreenTitle) {
    return Fail(Errorf("run frame %d: the screen's title is longer than %d characters", frame,
                       kScreenTitle));
  }
  if (blank(screen->Text) || chars(screen->Text) > kScreenText) {
    return Fail(
        Errorf("run frame %d: the screen's text must be 1 to %d characters", frame, kScreenText));
  }
  // Lines are newlines plus one. CR LF therefore counts once, and a newline at the very end opens
  // one more line: "a\n" is 2 lines.
  std::size_t lines = 1;
  for (char ch : screen->Text) lines += ch == '\n';
  if (lines > kScreenLines) {
    return Fail(
        Errorf("run frame %d: the screen has %d lines; at most %d", frame, lines, kScreenLines));
  }
  return Ok();
}

// An empty results table passes whether or not the practical has a table. Otherwise the row count
// and each row's width are settled before its cells are read. The given rows and the expected grid
// may still be short here, since givenCell and expectedCell take a missing cell as empty.
Result<void> validateTable(const Run& run, const std::optional<ObservationTable>& table) {
  if (run.Table.empty()) return Ok();
  if (!table) return Fail(Error("the run has a results table but the practical has no table"));
  const ObservationTable& t = *table;
  if (run.Table.size() != t.Rows.size()) {
    return Fail(Errorf("the run's results table has %d rows; the practical's table has %d",
                       run.Table.size(), t.Rows.size()));
  }
  for (std::size_t r = 0; r < run.Table.size(); ++r) {
    const auto& row = run.Table[r];
    if (row.size() != t.Columns.size()) {
      return Fail(Errorf("the run's results row %d has %d cells; the table has %d columns", r + 1,
                         row.size(), t.Columns.size()));
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string name = Sprintf("the run's results row %d, column %d", r + 1, c + 1);
      if (auto v = validateResult(name, row[c], t, r, c); !v) return v;
    }
  }
  return Ok();
}

}  // namespace velkora::qbank
