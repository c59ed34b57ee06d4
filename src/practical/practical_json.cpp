// The JSON members of every practical record, one line a member, in the
// order they are written.
#include <cmath>
#include <concepts>

#include "base/format.h"
#include "json/json.h"
#include "practical/json_binding.h"
#include "practical/practical.h"

namespace velkora::practical {

// Returned when a list cell holds anything but text, as in ["fa", 2]. The tests compare both the
// error itself and its exact wording, so a change of the text has to be made there too.
const Error errExpectText("an expected cell's accepted answers are text");
// Returned for a JSON form that no branch of the expected cell's reader takes, which leaves
// booleans and objects.
const Error errExpectKind("an expected cell is a number, a text, a list of texts or null");

namespace bind {

// The expected cell has a JSON form of its own: a number, a text or a list of texts.
template <>
struct Codec<Expect> {
  // Tries the accepted JSON kinds one after another and fills at most one of Number and Text. On
  // failure the cell is left reset, so the value it held before the call is lost.
  static Result<void> Read(Expect& e, const json::Json& v) {
    // Clearing first keeps a reused cell from holding both forms: a cell with Number 1 that then
    // reads "x" must end with the text alone.
    e = Expect{};
    // Null leaves a cell with neither number nor text. In a table's expected grid a null ends as
    // an absent cell instead.
    if (v.is_null()) return Ok();
    if (v.is_number()) {
      e.Number = v.get<double>();
      return Ok();
    }
    if (v.is_string()) {
      // A single text is stored as a list of one, so code that uses the cell has one member to
      // look at for both text forms.
      e.Text = List<std::string>{v.get<std::string>()};
      return Ok();
    }
    if (v.is_array()) {
      // Starting from Empty() and not from a default list matters for []: the result is a present
      // list with no items, which is written back as [] and not as null.
      List<std::string> texts = List<std::string>::Empty();
      for (const json::Json& item : v) {
        // The first item that is not text ends the read. The items gathered so far are in the
        // local list, so none of them reach the cell.
        if (!item.is_string()) return Fail(errExpectText);
        texts.push_back(item.get<std::string>());
      }
      e.Text = std::move(texts);
      return Ok();
    }
    return Fail(errExpectKind);
  }
  // Writes the smallest form that holds the cell. Number is looked at first and hides Text if both
  // are set. The form read is not always the form written: ["FA"] is read as a list of one and
  // comes back as "FA".
  static json::Json Write(const Expect& e) {
    if (e.Number) return json::Json(*e.Number);
    if (e.Text.size() == 1) return json::Json(e.Text.front());
    // The list codec handles no texts and several texts, and keeps absent apart from empty: an
    // untouched cell gives null, an empty list gives [].
    return Codec<List<std::string>>::Write(e.Text);
  }
  // Reports a cell as not empty whatever it holds, even when it has neither a number nor a text.
  static bool Empty(const Expect&) { return false; }
};

// Declares the specialisation of Binding for one record, with Get defined further down. C++ wants
// a specialisation declared before anything uses it, and records nest in one another, so all the
// declarations come before the first definition. The macro leaves out the last semicolon for the
// line that uses it to supply.
#define VELKORA_BIND(T)             \
  template <>                       \
  struct Binding<T> {               \
    static const Members<T>& Get(); \
  }

// A new record with a plain binding needs a line here as well as its Get below. Apparatus and
// Column are not in this list because their bindings carry an extra function.
VELKORA_BIND(Label);
VELKORA_BIND(ObservationTable);
VELKORA_BIND(Axis);
VELKORA_BIND(Point);
VELKORA_BIND(GraphEquation);
VELKORA_BIND(GraphScale);
VELKORA_BIND(GraphTask);
VELKORA_BIND(SQLRows);
VELKORA_BIND(SQLTask);
VELKORA_BIND(SheetTarget);
VELKORA_BIND(SheetTask);
VELKORA_BIND(StepGradient);
VELKORA_BIND(Step);
VELKORA_BIND(Reading);
VELKORA_BIND(Screen);
VELKORA_BIND(RunFrame);
VELKORA_BIND(Run);
VELKORA_BIND(DataColumn);
VELKORA_BIND(DataTable);
VELKORA_BIND(Dataset);
VELKORA_BIND(Criterion);
VELKORA_BIND(Lab);
VELKORA_BIND(Practical);
VELKORA_BIND(TableCheck);
VELKORA_BIND(GraphCheck);
VELKORA_BIND(StepCheck);
VELKORA_BIND(PracticalCheck);
VELKORA_BIND(ImageSize);
#undef VELKORA_BIND

// Apparatus and Column also read from a plain text, which fills one member.
template <>
struct Binding<Apparatus> {
  static const Members<Apparatus>& Get();
  // Names the member that a plain text fills: "Metre rule" reads as an apparatus with that Name
  // and everything else empty. Writing does not go back to the short form and gives {"name":"Metre
  // rule"}.
  static auto Short() { return &Apparatus::Name; }
};
template <>
struct Binding<Column> {
  static const Members<Column>& Get();
  // A column given as "Length" becomes a column with that Heading and no other setting.
  static auto Short() { return &Column::Heading; }
};

// The table is a function-local static, built on the first call and shared by later ones, so it
// does not depend on the order in which globals are set up. The other Get functions work the same
// way. Entry order is output order, and a member without kOmit is written even when it is zero,
// empty or absent.
const Members<Label>& Binding<Label>::Get() {
  static const Members<Label> m = {
      field("text", &Label::Text),
      field("x", &Label::X),
      field("y", &Label::Y),
  };
  return m;
}

// Only the name is sure to be written. The image members and labels drop out when empty, which
// keeps an apparatus read from a plain text down to one member.
const Members<Apparatus>& Binding<Apparatus>::Get() {
  static const Members<Apparatus> m = {
      field("name", &Apparatus::Name),
      field("image_key", &Apparatus::ImageKey, kOmit),
      field("image_alt", &Apparatus::ImageAlt, kOmit),
      field("labels", &Apparatus::Labels, kOmit),
  };
  return m;
}

// The entries stand two to a line and run left to right, then down: heading, unit, kind, tolerance
// and so on. Regrouping them by column would change the written order.
const Members<Column>& Binding<Column>::Get() {
  static const Members<Column> m = {
      field("heading", &Column::Heading),    field("unit", &Column::Unit, kOmit),
      field("kind", &Column::Kind, kOmit),   field("tolerance", &Column::Tolerance, kOmit),
      field("match", &Column::Match, kOmit), field("spaces", &Column::Spaces, kOmit),
      field("expr", &Column::Expr, kOmit),   field("places", &Column::Places, kOmit),
  };
  return m;
}

// Columns and rows have no kOmit, so an absent list shows as null and an empty one as []. Expected
// and marks do have it, so for them [] and 0 vanish from the output and read back as absent and
// zero.
const Members<ObservationTable>& Binding<ObservationTable>::Get() {
  static const Members<ObservationTable> m = {
      field("teach", &ObservationTable::Teach, kOmit),
      field("columns", &ObservationTable::Columns),
      field("rows", &ObservationTable::Rows),
      field("expected", &ObservationTable::Expected, kOmit),
      field("marks", &ObservationTable::Marks, kOmit),
  };
  return m;
}

// The limits are written even at 0, so an axis that starts at the origin still shows its min.
const Members<Axis>& Binding<Axis>::Get() {
  static const Members<Axis> m = {
      field("label", &Axis::Label),
      field("unit", &Axis::Unit, kOmit),
      field("min", &Axis::Min),
      field("max", &Axis::Max),
  };
  return m;
}

const Members<Point>& Binding<Point>::Get() {
  static const Members<Point> m = {
      field("x", &Point::X),
      field("y", &Point::Y),
  };
  return m;
}

const Members<GraphEquation>& Binding<GraphEquation>::Get() {
  static const Members<GraphEquation> m = {
      field("expr", &GraphEquation::Expr),
      field("join", &GraphEquation::Join),
  };
  return m;
}

// Both steps are written at any value, while marks goes out only when it is set.
const Members<GraphScale>& Binding<GraphScale>::Get() {
  static const Members<GraphScale> m = {
      field("x", &GraphScale::X),
      field("y", &GraphScale::Y),
      field("marks", &GraphScale::Marks, kOmit),
  };
  return m;
}

// The two axes are nested records without kOmit, so each is written as a whole object even when
// nothing in it was set. The members that only some kinds of graph need carry kOmit and stay out
// of the others.
const Members<GraphTask>& Binding<GraphTask>::Get() {
  static const Members<GraphTask> m = {
      field("kind", &GraphTask::Kind, kOmit),
      field("prompt", &GraphTask::Prompt),
      field("x", &GraphTask::X),
      field("y", &GraphTask::Y),
      field("choose_axes", &GraphTask::ChooseAxes, kOmit),
      field("quantities", &GraphTask::Quantities, kOmit),
      field("points", &GraphTask::Points),
      field("tolerance_x", &GraphTask::ToleranceX),
      field("tolerance_y", &GraphTask::ToleranceY),
      field("marks", &GraphTask::Marks),
      field("categories", &GraphTask::Categories, kOmit),
      field("values", &GraphTask::Values, kOmit),
      field("tolerance", &GraphTask::Tolerance, kOmit),
      field("measure", &GraphTask::Measure, kOmit),
      field("equations", &GraphTask::Equations, kOmit),
      field("x_values", &GraphTask::XValues, kOmit),
      field("scale", &GraphTask::Scale, kOmit),
      field("join_marks", &GraphTask::JoinMarks, kOmit),
  };
  return m;
}

// Both lists are written in any state, so a result without rows still shows whether its rows were
// absent (null) or empty ([]).
const Members<SQLRows>& Binding<SQLRows>::Get() {
  static const Members<SQLRows> m = {
      field("columns", &SQLRows::Columns),
      field("rows", &SQLRows::Rows),
  };
  return m;
}

// Read left to right, then down, the order is modifies, order, columns, expected, query,
// tolerance.
const Members<SQLTask>& Binding<SQLTask>::Get() {
  static const Members<SQLTask> m = {
      field("modifies", &SQLTask::Modifies, kOmit), field("order", &SQLTask::Order),
      field("columns", &SQLTask::Columns),          field("expected", &SQLTask::Expected),
      field("query", &SQLTask::Query, kOmit),       field("tolerance", &SQLTask::Tolerance, kOmit),
  };
  return m;
}

// The value is written whatever it is, while a target without a formula or tolerance leaves those
// two out.
const Members<SheetTarget>& Binding<SheetTarget>::Get() {
  static const Members<SheetTarget> m = {
      field("cell", &SheetTarget::Cell),
      field("formula", &SheetTarget::Formula, kOmit),
      field("value", &SheetTarget::Value),
      field("tolerance", &SheetTarget::Tolerance, kOmit),
  };
  return m;
}

// Cells and solution differ on purpose in their flag: cells is written as null or {} and keeps
// that difference, while solution is dropped in both states. Columns and rows are numbers here and
// are written as 0 when unset.
const Members<SheetTask>& Binding<SheetTask>::Get() {
  static const Members<SheetTask> m = {
      field("columns", &SheetTask::Columns),
      field("rows", &SheetTask::Rows),
      field("cells", &SheetTask::Cells),
      field("targets", &SheetTask::Targets),
      field("solution", &SheetTask::Solution, kOmit),
  };
  return m;
}

const Members<StepGradient>& Binding<StepGradient>::Get() {
  static const Members<StepGradient> m = {
      field("x", &StepGradient::X),
      field("equation", &StepGradient::Equation),
  };
  return m;
}

// Prompt and kind are the only members sure to appear. The blocks for SQL, sheet, reading and
// gradient are left out of a step that does not have them, so steps of different kinds share this
// one table.
const Members<Step>& Binding<Step>::Get() {
  static const Members<Step> m = {
      field("prompt", &Step::Prompt),
      field("kind", &Step::Kind),
      field("teach", &Step::Teach, kOmit),
      field("hint", &Step::Hint, kOmit),
      field("unit", &Step::Unit, kOmit),
      field("answer", &Step::Answer, kOmit),
      field("tolerance", &Step::Tolerance, kOmit),
      field("accept", &Step::Accept, kOmit),
      field("match", &Step::Match, kOmit),
      field("spaces", &Step::Spaces, kOmit),
      field("marks", &Step::Marks, kOmit),
      field("checks", &Step::Checks, kOmit),
      field("sql", &Step::SQL, kOmit),
      field("sheet", &Step::Sheet, kOmit),
      field("read", &Step::Read, kOmit),
      field("gradient", &Step::Gradient, kOmit),
  };
  return m;
}

const Members<Reading>& Binding<Reading>::Get() {
  static const Members<Reading> m = {
      field("label", &Reading::Label),      field("value", &Reading::Value),
      field("unit", &Reading::Unit, kOmit), field("x", &Reading::X, kOmit),
      field("y", &Reading::Y, kOmit),
  };
  return m;
}

const Members<Screen>& Binding<Screen>::Get() {
  static const Members<Screen> m = {
      field("title", &Screen::Title, kOmit),
      field("text", &Screen::Text),
  };
  return m;
}

// A frame may show an image or a screen, so both are left out when empty, but the caption is
// written even when blank.
const Members<RunFrame>& Binding<RunFrame>::Get() {
  static const Members<RunFrame> m = {
      field("image_key", &RunFrame::ImageKey, kOmit),
      field("image_alt", &RunFrame::ImageAlt, kOmit),
      field("screen", &RunFrame::Screen, kOmit),
      field("caption", &RunFrame::Caption),
      field("readings", &RunFrame::Readings, kOmit),
  };
  return m;
}

// Frames is written even when absent, as null, while the intro and the table appear only when
// given.
const Members<Run>& Binding<Run>::Get() {
  static const Members<Run> m = {
      field("intro", &Run::Intro, kOmit),
      field("frames", &Run::Frames),
      field("table", &Run::Table, kOmit),
  };
  return m;
}

const Members<DataColumn>& Binding<DataColumn>::Get() {
  static const Members<DataColumn> m = {
      field("name", &DataColumn::Name),
      field("type", &DataColumn::Type),
      field("key", &DataColumn::Key, kOmit),
  };
  return m;
}

const Members<DataTable>& Binding<DataTable>::Get() {
  static const Members<DataTable> m = {
      field("name", &DataTable::Name),
      field("columns", &DataTable::Columns),
      field("rows", &DataTable::Rows),
  };
  return m;
}

const Members<Dataset>& Binding<Dataset>::Get() {
  static const Members<Dataset> m = {
      field("tables", &Dataset::Tables),
  };
  return m;
}

// The JSON key differs from the member here: "criterion" fills Text. Renaming either side alone
// has to leave this pairing intact.
const Members<Criterion>& Binding<Criterion>::Get() {
  static const Members<Criterion> m = {
      field("criterion", &Criterion::Text),
      field("marks", &Criterion::Marks),
  };
  return m;
}

// Only the kind is sure to be written. Blocks come out in this order, not in the order they were
// read, and nothing here ties a block to the kind: a "pendulum" lab that also has a prism block
// writes both. Some keys differ from their members: spring_oscillation fills Spring,
// concave_mirror fills Mirror and resonance_tube fills Resonance.
const Members<Lab>& Binding<Lab>::Get() {
  static const Members<Lab> m = {
      field("kind", &Lab::Kind),
      field("title", &Lab::Title, kOmit),
      field("intro", &Lab::Intro, kOmit),
      field("pendulum", &Lab::Pendulum, kOmit),
      field("ohm", &Lab::Ohm, kOmit),
      field("titration", &Lab::Titration, kOmit),
      field("food_tests", &Lab::FoodTests, kOmit),
      field("osmosis", &Lab::Osmosis, kOmit),
      field("graph_paper", &Lab::GraphPaper, kOmit),
      field("hooke", &Lab::Hooke, kOmit),
      field("refraction", &Lab::Refraction, kOmit),
      field("moments", &Lab::Moments, kOmit),
      field("rates", &Lab::Rates, kOmit),
      field("salts", &Lab::Salts, kOmit),
      field("electrolysis", &Lab::Electrolysis, kOmit),
      field("microscope", &Lab::Microscope, kOmit),
      field("photosynthesis", &Lab::Photosynthesis, kOmit),
      field("enzymes", &Lab::Enzymes, kOmit),
      field("chromatography", &Lab::Chromatography, kOmit),
      field("lens", &Lab::Lens, kOmit),
      field("spring_oscillation", &Lab::Spring, kOmit),
      field("calorimetry", &Lab::Calorimetry, kOmit),
      field("concave_mirror", &Lab::Mirror, kOmit),
      field("slide_wire", &Lab::SlideWire, kOmit),
      field("prism", &Lab::Prism, kOmit),
      field("resonance_tube", &Lab::Resonance, kOmit),
      field("induction", &Lab::Induction, kOmit),
      field("photoelectric", &Lab::Photoelectric, kOmit),
      field("gm_counter", &Lab::GMCounter, kOmit),
      field("construction", &Lab::Construction, kOmit),
      field("guide", &Lab::Guide, kOmit),
  };
  return m;
}

// Every member carries kOmit, so a practical with nothing set is written as {}. That also means an
// empty list given for one of these members is gone after one write and reads back as absent.
const Members<Practical>& Binding<Practical>::Get() {
  static const Members<Practical> m = {
      field("aim", &Practical::Aim, kOmit),
      field("apparatus", &Practical::Apparatus, kOmit),
      field("theory", &Practical::Theory, kOmit),
      field("video_id", &Practical::VideoID, kOmit),
      field("procedure", &Practical::Procedure, kOmit),
      field("table", &Practical::Table, kOmit),
      field("graph", &Practical::Graph, kOmit),
      field("steps", &Practical::Steps, kOmit),
      field("dataset", &Practical::Dataset, kOmit),
      field("precautions", &Practical::Precautions, kOmit),
      field("run", &Practical::Run, kOmit),
      field("lab", &Practical::Lab, kOmit),
      field("checks", &Practical::Checks, kOmit),
      field("model_answer", &Practical::ModelAnswer, kOmit),
      field("rubric", &Practical::Rubric, kOmit),
  };
  return m;
}

// No member is left out, so a score of 0 is shown as 0 and not hidden.
const Members<TableCheck>& Binding<TableCheck>::Get() {
  static const Members<TableCheck> m = {
      field("cells", &TableCheck::Cells),     field("right", &TableCheck::Right),
      field("checked", &TableCheck::Checked), field("score", &TableCheck::Score),
      field("marks", &TableCheck::Marks),
  };
  return m;
}

// Values is the one member that may be missing. The rest, false and 0 included, are written each
// time.
const Members<GraphCheck>& Binding<GraphCheck>::Get() {
  static const Members<GraphCheck> m = {
      field("axes_right", &GraphCheck::AxesRight), field("matched", &GraphCheck::Matched),
      field("expected", &GraphCheck::Expected),    field("plotted", &GraphCheck::Plotted),
      field("score", &GraphCheck::Score),          field("marks", &GraphCheck::Marks),
      field("values", &GraphCheck::Values, kOmit),
  };
  return m;
}

// Checked and correct are both written even when false, which lets a reader tell an unchecked step
// from a wrong one. Cells appears only when it holds something.
const Members<StepCheck>& Binding<StepCheck>::Get() {
  static const Members<StepCheck> m = {
      field("checked", &StepCheck::Checked),    field("correct", &StepCheck::Correct),
      field("score", &StepCheck::Score),        field("marks", &StepCheck::Marks),
      field("cells", &StepCheck::Cells, kOmit),
  };
  return m;
}

// An empty check still names its five members:
// {"table":null,"graph":null,"steps":null,"score":0,"marks":0}.
const Members<PracticalCheck>& Binding<PracticalCheck>::Get() {
  static const Members<PracticalCheck> m = {
      field("table", &PracticalCheck::Table), field("graph", &PracticalCheck::Graph),
      field("steps", &PracticalCheck::Steps), field("score", &PracticalCheck::Score),
      field("marks", &PracticalCheck::Marks),
  };
  return m;
}

const Members<ImageSize>& Binding<ImageSize>::Get() {
  static const Members<ImageSize> m = {
      field("width", &ImageSize::Width),
      field("height", &ImageSize::Height),
  };
  return m;
}

}  // namespace bind

// Describes the forms that the cell's codec reads, so the two have to change together. The
// adjoining raw literals join into one JSON text. A closing bracket followed by a quote ends a raw
// literal, so that pair cannot stand inside the text.
std::string Expect::Schema() {
  return R"({"anyOf":[{"type":["number","null"]},{"type":"string"},)"
         R"({"type":"array","items":{"type":"string"}}],)"
         R"("description":"a number, the accepted text, or a list of accepted texts; )"
         R"(null where the cell has no one right value"})";
}

// This template and the next three are defined in this source file, so other files can use them
// only for the types instantiated at the end.
template <class T>
Result<T> FromJSON(std::string_view text) {
  return bind::fromText<T>(text);
}

// Builds the whole JSON value first and then prints it in compact form, without spaces or line
// breaks.
template <class T>
std::string ToJSON(const T& record) {
  return json::Write(bind::Codec<T>::Write(record));
}

// Reads onto a record that may already hold values, and the codec decides what survives. Mind the
// order of the arguments, which is the reverse of the codec's own.
template <class T>
Result<void> ReadJSON(const json::Json& value, T& into) {
  return bind::Codec<T>::Read(into, value);
}

// Stops before the text stage, so a record can be placed inside a larger document without being
// printed and parsed again.
template <class T>
json::Json ToJSONValue(const T& record) {
  return bind::Codec<T>::Write(record);
}

// Emits the four functions for one record. Each line must come after the template definitions, and
// a type may be listed only once, since a second explicit instantiation of the same function is an
// error.
#define VELKORA_RECORD(T)                                   \
  template Result<T> FromJSON<T>(std::string_view);         \
  template std::string ToJSON<T>(const T&);                 \
  template Result<void> ReadJSON<T>(const json::Json&, T&); \
  template json::Json ToJSONValue<T>(const T&)

// A record that is missing from this list still compiles in a caller that sees only the
// declarations, but fails at link time.
VELKORA_RECORD(Practical);
VELKORA_RECORD(Apparatus);
VELKORA_RECORD(Label);
VELKORA_RECORD(ObservationTable);
VELKORA_RECORD(Column);
// Expect goes through its hand-written codec rather than a member table, yet gets the same four
// functions.
VELKORA_RECORD(Expect);
VELKORA_RECORD(GraphTask);
VELKORA_RECORD(Axis);
VELKORA_RECORD(Point);
VELKORA_RECORD(GraphEquation);
VELKORA_RECORD(GraphScale);
VELKORA_RECORD(Step);
VELKORA_RECORD(StepGradient);
VELKORA_RECORD(Run);
VELKORA_RECORD(RunFrame);
VELKORA_RECORD(Reading);
VELKORA_RECORD(Screen);
VELKORA_RECORD(Dataset);
VELKORA_RECORD(DataTable);
VELKORA_RECORD(DataColumn);
VELKORA_RECORD(SQLTask);
VELKORA_RECORD(SQLRows);
VELKORA_RECORD(SheetTask);
VELKORA_RECORD(SheetTarget);
VELKORA_RECORD(Criterion);
VELKORA_RECORD(Lab);
// The lab parts listed here can be read and written on their own as well as inside a Lab.
VELKORA_RECORD(LabGuide);
VELKORA_RECORD(GraphPaperLab);
VELKORA_RECORD(ConstructionLab);
VELKORA_RECORD(PracticalCheck);
VELKORA_RECORD(TableCheck);
VELKORA_RECORD(GraphCheck);
VELKORA_RECORD(StepCheck);
VELKORA_RECORD(ImageSize);
#undef VELKORA_RECORD

}  // namespace velkora::practical
