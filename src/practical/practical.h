// The practical-exam record of the question bank and the check of an answer,
// as plain value trees, with their JSON reading and writing. Members carry the
// JSON key's words in camel case; members are listed in the order they are
// written. Lists are List (absent or present), optional members std::optional.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json_fwd.h"
#include "practical/list.h"
#include "practical/practical_lab.h"

namespace velkora::practical {

// A map from a cell name (such as B2) to its text; written with sorted keys.
using CellMap = std::map<std::string, std::string>;

struct Label {
  std::string Text{};
  double X = 0;
  double Y = 0;
  bool operator==(const Label&) const = default;
};

// One item of apparatus. Also read from its short form, a plain name.
struct Apparatus {
  std::string Name{};
  std::optional<std::string> ImageKey{};
  std::string ImageAlt{};
  List<practical::Label> Labels{};
  bool operator==(const Apparatus&) const = default;
};

// One column of the observation table. Also read from its short form, a plain heading.
struct Column {
  std::string Heading{};
  std::string Unit{};
  std::string Kind{};  // "" (numbers), "text" or "bit"
  double Tolerance = 0;
  std::string Match{};
  std::string Spaces{};
  std::string Expr{};
  std::optional<std::int64_t> Places{};
  bool operator==(const Column&) const = default;
};

// The expected value of one empty cell: a number, or the accepted texts. Its
// JSON is a number, a text, a list of texts (or null in the grid).
struct Expect {
  std::optional<double> Number{};
  List<std::string> Text{};
  bool operator==(const Expect&) const = default;

  // The schema fragment that stands for the expected cell in the published schema.
  static std::string Schema();
};

// The errors of an expected cell that is not a number, a text or a list of texts.
extern const Error errExpectText;  // "an expected cell's accepted answers are text"
extern const Error
    errExpectKind;  // "an expected cell is a number, a text, a list of texts or null"

// The expected cell as a text, for messages: its number in the shortest form,
// else its first accepted text; empty for an absent cell.
std::string Shown(const Expect* e);
inline std::string Shown(const std::optional<Expect>& e) {
  return Shown(e ? &*e : nullptr);
}

struct ObservationTable {
  std::string Teach{};
  List<Column> Columns{};
  List<List<std::string>> Rows{};
  List<List<std::optional<practical::Expect>>> Expected{};
  std::int64_t Marks = 0;
  bool operator==(const ObservationTable&) const = default;
};

// Whether any cell of the table's expected grid holds a value.
bool anyExpected(const ObservationTable& t);

struct Axis {
  std::string Label{};
  std::string Unit{};
  double Min = 0;
  double Max = 0;
  bool operator==(const Axis&) const = default;
};

struct Point {
  double X = 0;
  double Y = 0;
  bool operator==(const Point&) const = default;
};

struct GraphEquation {
  std::string Expr{};
  std::string Join{};  // "curve" or "line"
  bool operator==(const GraphEquation&) const = default;
};

struct GraphScale {
  double X = 0;
  double Y = 0;
  std::int64_t Marks = 0;
  bool operator==(const GraphScale&) const = default;
};

struct GraphTask {
  std::string Kind{};  // "" (x–y graph), "bar" or "pie"
  std::string Prompt{};
  Axis X{};
  Axis Y{};
  bool ChooseAxes = false;
  List<std::string> Quantities{};
  List<Point> Points{};
  double ToleranceX = 0;
  double ToleranceY = 0;
  std::int64_t Marks = 0;
  List<std::string> Categories{};
  List<double> Values{};
  double Tolerance = 0;
  std::string Measure{};
  List<GraphEquation> Equations{};
  List<double> XValues{};
  std::optional<GraphScale> Scale{};
  std::int64_t JoinMarks = 0;
  bool operator==(const GraphTask&) const = default;
};

// A row set: the column names and rows of JSON values.
struct SQLRows {
  List<std::string> Columns{};
  List<List<Any>> Rows{};
  bool operator==(const SQLRows&) const = default;
};

struct SQLTask {
  std::string Modifies{};
  std::string Order{};
  std::string Columns{};
  SQLRows Expected{};
  std::string Query{};
  double Tolerance = 0;
  bool operator==(const SQLTask&) const = default;
};

struct SheetTarget {
  std::string Cell{};
  bool Formula = false;
  Any Value{};
  double Tolerance = 0;
  bool operator==(const SheetTarget&) const = default;
};

struct SheetTask {
  std::int64_t Columns = 0;
  std::int64_t Rows = 0;
  std::optional<CellMap> Cells{};
  List<SheetTarget> Targets{};
  std::optional<CellMap> Solution{};
  bool operator==(const SheetTask&) const = default;
};

struct StepGradient {
  double X = 0;
  std::int64_t Equation = 0;
  bool operator==(const StepGradient&) const = default;
};

struct Step {
  std::string Prompt{};
  std::string Kind{};  // "text", "number", "sql" or "sheet"
  std::string Teach{};
  std::string Hint{};
  std::string Unit{};
  std::optional<double> Answer{};
  double Tolerance = 0;
  List<std::string> Accept{};
  std::string Match{};
  std::string Spaces{};
  std::int64_t Marks = 0;
  List<std::string> Checks{};
  std::optional<SQLTask> SQL{};
  std::optional<SheetTask> Sheet{};
  std::string Read{};
  std::optional<StepGradient> Gradient{};
  bool operator==(const Step&) const = default;
};

// Whether the system marks the step: it has an answer, accepted texts, an sql
// or a sheet task. A person marks every other step.
bool checked(const Step& s);

struct Reading {
  std::string Label{};
  std::string Value{};
  std::string Unit{};
  std::optional<double> X{};
  std::optional<double> Y{};
  bool operator==(const Reading&) const = default;
};

struct Screen {
  std::string Title{};
  std::string Text{};
  bool operator==(const Screen&) const = default;
};

struct RunFrame {
  std::string ImageKey{};
  std::string ImageAlt{};
  std::optional<practical::Screen> Screen{};
  std::string Caption{};
  List<Reading> Readings{};
  bool operator==(const RunFrame&) const = default;
};

struct Run {
  std::string Intro{};
  List<RunFrame> Frames{};
  List<List<std::string>> Table{};
  bool operator==(const Run&) const = default;
};

struct DataColumn {
  std::string Name{};
  std::string Type{};  // "integer", "real" or "text"
  bool Key = false;
  bool operator==(const DataColumn&) const = default;
};

struct DataTable {
  std::string Name{};
  List<DataColumn> Columns{};
  List<List<Any>> Rows{};
  bool operator==(const DataTable&) const = default;
};

struct Dataset {
  List<DataTable> Tables{};
  bool operator==(const Dataset&) const = default;
};

// One criterion of the rubric. (The JSON key is `criterion`; a C++ member
// cannot share its record's name, so the text is held as Text.)
struct Criterion {
  std::string Text{};
  std::int64_t Marks = 0;
  bool operator==(const Criterion&) const = default;
};

struct Practical {
  std::string Aim{};
  List<practical::Apparatus> Apparatus{};
  std::string Theory{};
  std::optional<std::int64_t> VideoID{};
  List<std::string> Procedure{};
  std::optional<ObservationTable> Table{};
  std::optional<GraphTask> Graph{};
  List<Step> Steps{};
  std::optional<practical::Dataset> Dataset{};
  List<std::string> Precautions{};
  std::optional<practical::Run> Run{};
  std::optional<practical::Lab> Lab{};
  List<std::string> Checks{};
  std::string ModelAnswer{};
  List<Criterion> Rubric{};
  bool operator==(const Practical&) const = default;
};

// The marking of a practical answer.
struct TableCheck {
  List<List<std::optional<bool>>> Cells{};
  std::int64_t Right = 0;
  std::int64_t Checked = 0;
  double Score = 0;
  std::int64_t Marks = 0;
  bool operator==(const TableCheck&) const = default;
};

struct GraphCheck {
  bool AxesRight = false;
  std::int64_t Matched = 0;
  std::int64_t Expected = 0;
  std::int64_t Plotted = 0;
  double Score = 0;
  std::int64_t Marks = 0;
  List<bool> Values{};
  bool operator==(const GraphCheck&) const = default;
};

struct StepCheck {
  bool Checked = false;
  bool Correct = false;
  double Score = 0;
  std::int64_t Marks = 0;
  List<bool> Cells{};
  bool operator==(const StepCheck&) const = default;
};

struct PracticalCheck {
  std::optional<TableCheck> Table{};
  std::optional<GraphCheck> Graph{};
  List<StepCheck> Steps{};
  double Score = 0;
  std::int64_t Marks = 0;
  bool operator==(const PracticalCheck&) const = default;
};

// A picture's size in pixels.
struct ImageSize {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool operator==(const ImageSize&) const = default;
};

// Whether the text is a bank picture key: "qbank/", 64 lower-case hex digits
// and ".png", ".jpg" or ".webp", with nothing around it.
bool ValidImageKey(std::string_view key);

// Reading and writing of every record above (and Lab). Reading matches keys
// without regard to case (the later duplicate wins), passes over unknown
// keys, refuses a value of the wrong JSON type (integers strictly) and takes
// the short forms of Apparatus and Column; writing always gives the full form.
template <class T>
Result<T> FromJSON(std::string_view text);
template <class T>
std::string ToJSON(const T& record);

// The same on parsed values, for readers of larger documents that carry a
// record as one of their members. ReadJSON reads into `into` as it stands.
template <class T>
Result<void> ReadJSON(const json::Json& value, T& into);
template <class T>
json::Json ToJSONValue(const T& record);

}  // namespace velkora::practical
