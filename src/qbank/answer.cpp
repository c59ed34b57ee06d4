/*
 * Turns the JSON text of a practical's answer into a PracticalAnswer, checks it against the
 * practical it answers, and writes it back as JSON. Reading and writing share the Binding tables,
 * which must be specialised before the functions below first use the codec. After decoding, the
 * checks match the answer to the practical by position: rows, cells, steps and chart values. The
 * first problem ends the work and is returned beside whatever was decoded, so a filled Answer
 * alone does not show that the text passed.
 */
#include "qbank/answer.h"

#include "base/format.h"
#include "base/utf8.h"
#include "json/json.h"
#include "practical/json_binding.h"
#include "practical/numbers.h"
#include "qbank/marking_seams.h"
#include "qbank/sheet_step.h"

namespace velkora::qbank {

using namespace practical;

namespace {
const Error errAnswerJSON(
    "a practical's answer must be its table, graph, steps and precautions as JSON");
const Error errAnswerOne("a practical's answer is one JSON object");
}  // namespace

}  // namespace velkora::qbank

namespace velkora::practical::bind {

using qbank::GraphAnswer;
using qbank::PracticalAnswer;

// Records of other files are read and written through their exported readers
// and writers, so that strict reading reaches them too.
template <class R>
struct Exported {
  static Result<void> Read(R& r, const json::Json& v) { return ReadJSON<R>(v, r); }
  static json::Json Write(const R& r) { return ToJSONValue<R>(r); }
};

// An absent record is written as null instead of being dropped, because the place in the list
// tells which step it belongs to: in [null, {...}] the record is the second step's.
template <class R>
struct Exported<std::optional<R>> {
  static Result<void> Read(std::optional<R>& o, const json::Json& v) {
    if (v.is_null()) {
      o.reset();
      return Ok();
    }
    o.emplace();
    return ReadJSON<R>(v, *o);
  }
  static json::Json Write(const std::optional<R>& o) {
    return o ? ToJSONValue<R>(*o) : json::Json(nullptr);
  }
};

// A list of such records, left out when empty.
template <class T, class E>
Member<T> exportedList(std::string_view key, List<E> T::*ptr) {
  return Member<T>{key, true,
                   [ptr](T& t, const json::Json& v) -> Result<void> {
                     // A null and an empty array take separate ways: null resets the member, while
                     // [] stores List<E>::Empty().
                     if (v.is_null()) {
                       (t.*ptr).Reset();
                       return Ok();
                     }
                     if (!v.is_array()) return Fail(typeError(v, "a list"));
                     // The list is built aside and moved in only after its last item was read, so
                     // a failing item leaves the member as it was. Places in these errors count
                     // from 0: a bad second item is reported at "[1]".
                     List<E> out = List<E>::Empty();
                     out.reserve(v.size());
                     std::size_t i = 0;
                     for (const json::Json& item : v) {
                       E e{};
                       if (auto done = Exported<E>::Read(e, item); !done) {
                         return Fail(at(done.error(), "[" + std::to_string(i) + "]"));
                       }
                       out.push_back(std::move(e));
                       ++i;
                     }
                     t.*ptr = std::move(out);
                     return Ok();
                   },
                   [ptr](const T& t) { return (t.*ptr).empty(); },
                   [ptr](const T& t) {
                     json::Json out = json::Json::array();
                     for (const E& e : t.*ptr) out.push_back(Exported<E>::Write(e));
                     return out;
                   }};
}

template <>
struct Binding<GraphAnswer> {
  static const Members<GraphAnswer>& Get() {
    static const Members<GraphAnswer> m = {
        field("x_axis", &GraphAnswer::XAxis, kOmit),
        field("y_axis", &GraphAnswer::YAxis, kOmit),
        exportedList("points", &GraphAnswer::Points),
        field("values", &GraphAnswer::Values, kOmit),
    };
    return m;
  }
};

template <>
struct Binding<PracticalAnswer> {
  static const Members<PracticalAnswer>& Get() {
    // Each key serves both directions: renaming one changes what ToJSON writes and also what
    // ParseAnswer looks for.
    static const Members<PracticalAnswer> m = {
        field("table", &PracticalAnswer::Table, kOmit),
        field("graph", &PracticalAnswer::Graph, kOmit),
        field("steps", &PracticalAnswer::Steps, kOmit),
        field("precautions", &PracticalAnswer::Precautions, kOmit),
        exportedList("results", &PracticalAnswer::Results),
        field("sheets", &PracticalAnswer::Sheets, kOmit),
    };
    return m;
  }
};

}  // namespace velkora::practical::bind

namespace velkora::qbank {
namespace {

bool blank(std::string_view s) {
  return utf8::Trim(s).empty();
}

// Decides which half of a GraphAnswer may be filled: a chart takes Values, one for each category,
// and every other kind takes Points and axes.
bool isChart(const GraphTask& g) {
  return g.Kind == "bar" || g.Kind == "pie";
}

// Only too much is refused. With 3 rows and 2 columns, an answer of one row with one cell passes,
// and a fourth row or a third cell fails. Rows are counted from 1 in the messages.
Result<void> checkTable(const Practical& p, const PracticalAnswer& a) {
  if (!p.Table) {
    if (!a.Table.empty()) return Fail("this practical has no table to fill in");
    return Ok();
  }
  const ObservationTable& t = *p.Table;
  if (a.Table.size() > t.Rows.size()) return Fail(Errorf("the table has %d rows", t.Rows.size()));
  for (std::size_t r = 0; r < a.Table.size(); ++r) {
    if (a.Table[r].size() > t.Columns.size()) {
      return Fail(Errorf("table row %d has more cells than the table has columns", r + 1));
    }
    for (const std::string& cell : a.Table[r]) {
      if (utf8::Count(cell) > kCellChars) {
        return Fail(Errorf("table row %d has a cell longer than %d characters", r + 1, kCellChars));
      }
    }
  }
  return Ok();
}

Result<void> checkSteps(const Practical& p, const PracticalAnswer& a) {
  const std::size_t steps = p.Steps.size();
  if (a.Steps.size() > steps) return Fail(Errorf("the practical has %d steps", steps));
  for (std::size_t i = 0; i < a.Steps.size(); ++i) {
    if (utf8::Count(a.Steps[i]) > kStepChars) {
      return Fail(Errorf("the answer to step %d is longer than %d characters", i + 1, kStepChars));
    }
  }
  // This has to come before the loops below, which use the index of a result or sheet to look up
  // p.Steps.
  if (a.Results.size() > steps || a.Sheets.size() > steps) {
    return Fail(Errorf("the practical has %d steps", steps));
  }
  for (std::size_t i = 0; i < a.Results.size(); ++i) {
    // An absent entry only holds the place of a step, so it is allowed for a step of any kind.
    if (!a.Results[i]) continue;
    if (!p.Steps[i].SQL)
      return Fail(Errorf("step %d is not an SQL step, so it has no rows", i + 1));
    if (auto ok = validate(*a.Results[i], Sprintf("step %d's rows", i + 1), kResultRows); !ok) {
      return Fail(ok.error());
    }
  }
  for (std::size_t i = 0; i < a.Sheets.size(); ++i) {
    if (!a.Sheets[i]) continue;
    if (!p.Steps[i].Sheet) {
      return Fail(Errorf("step %d is not a sheet step, so it has no cells", i + 1));
    }
    // The step's own sheet goes along, since the typed cells are judged against it; the number
    // counts from 1, as in the messages here.
    if (auto ok = validateTyped(*p.Steps[i].Sheet, static_cast<int>(i + 1), *a.Sheets[i]); !ok) {
      return Fail(ok.error());
    }
  }
  return Ok();
}

Result<void> checkGraph(const Practical& p, const PracticalAnswer& a) {
  // Leaving the graph out is accepted whether or not the practical asks for one.
  if (!a.Graph) return Ok();
  const GraphAnswer& g = *a.Graph;
  if (!p.Graph) return Fail("this practical has no graph to plot");
  if (isChart(*p.Graph)) {
    if (!g.Points.empty() || !g.XAxis.empty() || !g.YAxis.empty()) {
      return Fail("a chart is answered with a value for each category, not points or axes");
    }
    if (g.Values.size() > p.Graph->Categories.size()) {
      return Fail(Errorf("the chart has %d categories", p.Graph->Categories.size()));
    }
    for (std::size_t i = 0; i < g.Values.size(); ++i) {
      if (utf8::Count(g.Values[i]) > kValueChars) {
        return Fail(Errorf("value %d is longer than %d characters", i + 1, kValueChars));
      }
    }
  } else if (!g.Values.empty()) {
    return Fail("this graph is plotted with points, not values");
  }
  // A chart gets here only with no points and no axis names, so the checks from here on matter
  // just for plotted graphs.
  if (g.Points.size() > kMostPoints) return Fail(Errorf("plot at most %d points", kMostPoints));
  for (std::size_t i = 0; i < g.Points.size(); ++i) {
    if (!finite(g.Points[i].X) || !finite(g.Points[i].Y)) {
      return Fail(Errorf("plotted point %d is not a number", i + 1));
    }
  }
  if (utf8::Count(g.XAxis) > kAxisChars || utf8::Count(g.YAxis) > kAxisChars) {
    return Fail("an axis is named by one of the quantities offered");
  }
  return Ok();
}

}  // namespace

ReadAnswer ParseAnswer(const Practical& p, std::string_view text) {
  ReadAnswer out;
  // Blank text is an answer with nothing in it, not a problem.
  if (blank(text)) return out;
  // The length is checked before parsing, so an overlong text is never parsed.
  if (utf8::Count(text) > kAnswerChars) {
    out.Problem = Errorf("a practical's answer is at most %d characters", kAnswerChars);
    return out;
  }
  auto first = json::ParseFirst(text);
  if (!first) {
    out.Problem = errAnswerJSON;
    return out;
  }
  // A bare null leaves the answer empty, as blank text does, but what follows it is still checked.
  if (!first->value.is_null()) {
    // The guard has to be alive while Read runs; it ends with this block.
    bind::StrictReading strict;
    if (!bind::Codec<PracticalAnswer>::Read(out.Answer, first->value)) {
      out.Problem = errAnswerJSON;
      return out;
    }
  }
  // Parsing stops after the first value, so the rest must be blank: "{} {}" leaves " {}" and is
  // refused. A first value that cannot be read is reported before any trailing text.
  if (!blank(text.substr(first->end))) {
    out.Problem = errAnswerOne;
    return out;
  }
  // The order decides which problem is reported when an answer has several: table, steps,
  // precautions, then graph.
  for (auto check : {checkTable, checkSteps}) {
    if (auto ok = check(p, out.Answer); !ok) {
      out.Problem = ok.error();
      return out;
    }
  }
  if (utf8::Count(out.Answer.Precautions) > kPrecautionChars) {
    out.Problem = Errorf("the precautions are longer than %d characters", kPrecautionChars);
    return out;
  }
  if (auto ok = checkGraph(p, out.Answer); !ok) out.Problem = ok.error();
  return out;
}

// Cells, step answers, chart values and precautions count only when they are not blank. Points,
// axis names and SQL results count by being there, so a present result makes the answer non-empty
// whatever rows it has, while a sheet whose cells are all blank does not.
bool Empty(const PracticalAnswer& a) {
  for (const auto& row : a.Table) {
    for (const std::string& cell : row) {
      if (!blank(cell)) return false;
    }
  }
  for (const std::string& s : a.Steps) {
    if (!blank(s)) return false;
  }
  for (const auto& r : a.Results) {
    if (r) return false;
  }
  for (const auto& sheet : a.Sheets) {
    if (!sheet) continue;
    for (const auto& [name, cell] : *sheet) {
      if (!blank(cell)) return false;
    }
  }
  if (a.Graph) {
    if (!a.Graph->Points.empty() || !a.Graph->XAxis.empty() || !a.Graph->YAxis.empty()) {
      return false;
    }
    for (const std::string& v : a.Graph->Values) {
      if (!blank(v)) return false;
    }
  }
  return blank(a.Precautions);
}

// Writes the answer as it stands, without running the checks of ParseAnswer.
std::string ToJSON(const PracticalAnswer& a) {
  return json::Write(bind::Codec<PracticalAnswer>::Write(a));
}

}  // namespace velkora::qbank
