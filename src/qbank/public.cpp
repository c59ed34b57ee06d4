/*
 * Turns a practical into what its learner may see, and works out who marks what. Public builds the
 * view by copying chosen members, and PublicAided adds the run and self-checks to that same view.
 * ToJSON writes either view with the same helpers, leaving out the aided members when they are
 * empty. The mark counts and the written parts read the practical itself, not the view, and split
 * its steps by checked().
 */
#include "qbank/public.h"

#include <unordered_set>

#include "base/utf8.h"
#include "json/json.h"

namespace velkora::qbank {

using namespace practical;
using json::Json;

namespace {

// Copies a step without its answer, tolerance or accepted texts. Checks stays empty here;
// PublicAided fills it in afterwards.
PublicStep publicStep(const Step& s) {
  PublicStep out{.Prompt = s.Prompt, .Kind = s.Kind, .Unit = s.Unit, .Marks = s.Marks};
  if (s.SQL) out.SQL = PublicSQL{s.SQL->Modifies, s.SQL->Order, s.SQL->Columns};
  if (s.Sheet) {
    PublicSheet sheet{.Columns = s.Sheet->Columns, .Rows = s.Sheet->Rows};
    // The given cells are optional in the task. Without them the view keeps an empty map, which
    // cellsOf writes as {}.
    if (s.Sheet->Cells) sheet.Cells = *s.Sheet->Cells;
    sheet.Targets = List<PublicTarget>::Empty();
    // A target's value and tolerance are what its cell is checked against, so only its place and
    // whether it needs a formula go across.
    for (const SheetTarget& t : s.Sheet->Targets) sheet.Targets.push_back({t.Cell, t.Formula});
    out.Sheet = std::move(sheet);
  }
  return out;
}

// The given rows are copied whole, but the expected cells are not, and a column keeps only its
// heading, unit and kind.
PublicTable publicTable(const ObservationTable& t) {
  PublicTable out{.Columns = List<PublicColumn>::Empty(), .Rows = t.Rows, .Marks = t.Marks};
  for (const Column& c : t.Columns) out.Columns.push_back({c.Heading, c.Unit, c.Kind});
  return out;
}

// The points are part of the answer, so the view carries only how many there are.
PublicGraph publicGraph(const GraphTask& g) {
  PublicGraph out{.Prompt = g.Prompt,
                  .X = g.X,
                  .Y = g.Y,
                  .ChooseAxes = g.ChooseAxes,
                  .Quantities = g.Quantities,
                  .PointsExpected = std::ssize(g.Points),
                  .Marks = g.Marks,
                  .Kind = g.Kind,
                  .Categories = g.Categories,
                  .Measure = g.Measure};
  // Only the label and unit are emptied. The minimum and maximum stay, and Quantities still lists
  // what there is to choose from.
  if (g.ChooseAxes) {
    // The view's own axes: the learner is not told which quantity goes where.
    for (Axis* a : {&out.X, &out.Y}) {
      a->Label.clear();
      a->Unit.clear();
    }
  }
  return out;
}

template <class T>
Json listOf(const List<T>& l, auto write) {
  // Starting from an array makes an empty list come out as [] and not null.
  Json out = Json::array();
  for (const T& e : l) out.push_back(write(e));
  return out;
}

Json texts(const List<std::string>& l) {
  return listOf(l, [](const std::string& s) { return Json(s); });
}

// With omit set, an empty text leaves its key out; without it the key is written with an empty
// text.
void putText(Json& o, const char* key, const std::string& s, bool omit) {
  if (!omit || !s.empty()) o.emplace(key, s);
}

Json cellsOf(const CellMap& cells) {
  Json out = Json::object();
  for (const auto& [name, text] : cells) out.emplace(name, text);
  return out;
}

Json stepJSON(const PublicStep& s) {
  Json o = Json::object();
  o.emplace("prompt", s.Prompt);
  o.emplace("kind", s.Kind);
  putText(o, "unit", s.Unit, true);
  o.emplace("marks", s.Marks);
  // In the plain view this list is empty, so the key appears only for an aided step that has
  // self-checks.
  if (!s.Checks.empty()) o.emplace("checks", texts(s.Checks));
  if (s.SQL) {
    Json q = Json::object();
    putText(q, "modifies", s.SQL->Modifies, true);
    q.emplace("order", s.SQL->Order);
    q.emplace("columns", s.SQL->Columns);
    o.emplace("sql", std::move(q));
  }
  if (s.Sheet) {
    Json sh = Json::object();
    sh.emplace("columns", s.Sheet->Columns);
    sh.emplace("rows", s.Sheet->Rows);
    sh.emplace("cells", cellsOf(s.Sheet->Cells));
    sh.emplace("targets", listOf(s.Sheet->Targets, [](const PublicTarget& t) {
                 Json o = Json::object();
                 o.emplace("cell", t.Cell);
                 // Written only when true, so a target without the key is one that needs no
                 // formula.
                 if (t.Formula) o.emplace("formula", true);
                 return o;
               }));
    o.emplace("sheet", std::move(sh));
  }
  return o;
}

Json tableJSON(const PublicTable& t) {
  Json o = Json::object();
  o.emplace("columns", listOf(t.Columns, [](const PublicColumn& c) {
              Json col = Json::object();
              col.emplace("heading", c.Heading);
              putText(col, "unit", c.Unit, true);
              putText(col, "kind", c.Kind, true);
              return col;
            }));
  // Each row is itself a list of texts, so texts serves as the writer and gives an array of
  // arrays.
  o.emplace("rows", listOf(t.Rows, texts));
  o.emplace("marks", t.Marks);
  return o;
}

Json graphJSON(const PublicGraph& g) {
  Json o = Json::object();
  o.emplace("prompt", g.Prompt);
  o.emplace("x", ToJSONValue(g.X));
  o.emplace("y", ToJSONValue(g.Y));
  o.emplace("choose_axes", g.ChooseAxes);
  o.emplace("quantities", texts(g.Quantities));
  o.emplace("points_expected", g.PointsExpected);
  o.emplace("marks", g.Marks);
  putText(o, "kind", g.Kind, true);
  if (!g.Categories.empty()) o.emplace("categories", texts(g.Categories));
  putText(o, "measure", g.Measure, true);
  return o;
}

}  // namespace

std::optional<PublicPractical> Public(const Practical* p) {
  if (p == nullptr) return std::nullopt;
  // Of the precautions the view tells only that some are expected, as their wording is the answer.
  // Both totals are counted from the practical.
  PublicPractical v{.Aim = p->Aim,
                    .Theory = p->Theory,
                    .VideoID = p->VideoID,
                    .Apparatus = p->Apparatus,
                    .Procedure = p->Procedure,
                    .Steps = List<PublicStep>::Empty(),
                    .Dataset = p->Dataset,
                    .Lab = p->Lab,
                    .AsksPrecautions = !p->Precautions.empty(),
                    .AutoMarks = AutoMarks(*p),
                    .HandMarks = RubricMarks(*p)};
  v.Apparatus.SetPresent();
  v.Procedure.SetPresent();
  // One view step for each step, in the same order; PublicAided matches them by index.
  for (const Step& s : p->Steps) v.Steps.push_back(publicStep(s));
  if (p->Table) v.Table = publicTable(*p->Table);
  if (p->Graph) v.Graph = publicGraph(*p->Graph);
  return v;
}

std::optional<PublicPractical> PublicAided(const Practical* p) {
  auto v = Public(p);
  if (!v) return v;
  v->Run = p->Run;
  v->Checks = p->Checks;
  // Both lists have the same length, because Public pushed one view step for each of the
  // practical's, so the index is in range in both.
  for (std::size_t i = 0; i < v->Steps.size(); ++i) v->Steps[i].Checks = p->Steps[i].Checks;
  return v;
}

std::string ToJSON(const PublicPractical& v) {
  // Keys come out in the order they are added here, and a test compares the whole text.
  Json o = Json::object();
  o.emplace("aim", v.Aim);
  putText(o, "theory", v.Theory, true);
  if (v.VideoID) o.emplace("video_id", *v.VideoID);
  o.emplace("apparatus", listOf(v.Apparatus, [](const Apparatus& a) { return ToJSONValue(a); }));
  o.emplace("procedure", texts(v.Procedure));
  o.emplace("table", v.Table ? tableJSON(*v.Table) : Json(nullptr));
  o.emplace("graph", v.Graph ? graphJSON(*v.Graph) : Json(nullptr));
  o.emplace("steps", listOf(v.Steps, stepJSON));
  if (v.Dataset) o.emplace("dataset", ToJSONValue(*v.Dataset));
  if (v.Lab) o.emplace("lab", ToJSONValue(*v.Lab));
  o.emplace("asks_precautions", v.AsksPrecautions);
  o.emplace("auto_marks", v.AutoMarks);
  o.emplace("hand_marks", v.HandMarks);
  if (v.Run) o.emplace("run", ToJSONValue(*v.Run));
  if (!v.Checks.empty()) o.emplace("checks", texts(v.Checks));
  return json::Write(o);
}

// A table worth 4, a graph worth 3, a checked step worth 2 and an unchecked one worth 5 give 9:
// the 5 is left out.
std::int64_t AutoMarks(const Practical& p) {
  std::int64_t marks = 0;
  if (p.Table) marks += p.Table->Marks;
  if (p.Graph) marks += p.Graph->Marks;
  for (const Step& s : p.Steps) {
    if (checked(s)) marks += s.Marks;
  }
  return marks;
}

std::int64_t RubricMarks(const Practical& p) {
  std::int64_t marks = 0;
  for (const Criterion& c : p.Rubric) marks += c.Marks;
  return marks;
}

bool NeedsPerson(const Practical& p) {
  // AutoMarks is 0 for an empty practical too, and for one whose only table is worth 0, so both
  // need a person.
  if (!p.Rubric.empty() || !p.Precautions.empty() || AutoMarks(p) == 0) return true;
  for (const Step& s : p.Steps) {
    if (!checked(s)) return true;
  }
  return false;
}

std::vector<WrittenPart> WrittenParts(const Practical& p, const PracticalAnswer& a) {
  std::vector<WrittenPart> parts;
  for (std::size_t i = 0; i < p.Steps.size(); ++i) {
    if (checked(p.Steps[i])) continue;
    // The answer may hold fewer steps than the practical; a step beyond its end counts as an empty
    // answer and is still listed.
    const std::string_view typed = i < a.Steps.size() ? std::string_view(a.Steps[i]) : "";
    parts.push_back(
        {static_cast<std::int64_t>(i + 1), p.Steps[i].Prompt, std::string(utf8::Trim(typed))});
  }
  // Number 0 cannot clash with a step, as those count from 1.
  if (!p.Precautions.empty()) {
    parts.push_back({0, std::string(kPrecautionsPrompt), std::string(utf8::Trim(a.Precautions))});
  }
  return parts;
}

std::string ToJSON(const std::vector<WrittenPart>& parts) {
  Json out = Json::array();
  for (const WrittenPart& w : parts) {
    Json o = Json::object();
    o.emplace("Number", w.Number);
    o.emplace("Prompt", w.Prompt);
    o.emplace("Answer", w.Answer);
    out.push_back(std::move(o));
  }
  return json::Write(out);
}

std::vector<std::string> PictureKeys(const Practical* p) {
  std::vector<std::string> keys;
  if (p == nullptr) return keys;
  // The views point into the practical's own strings, which stay put while keys grows.
  std::unordered_set<std::string_view> seen;
  // An insert that finds the key already there reports false, so a repeat is dropped and the first
  // meeting sets the order.
  auto add = [&](const std::string& key) {
    if (!key.empty() && seen.insert(key).second) keys.push_back(key);
  };
  for (const Apparatus& a : p->Apparatus) {
    if (a.ImageKey) add(*a.ImageKey);
  }
  if (p->Run) {
    for (const RunFrame& f : p->Run->Frames) add(f.ImageKey);
  }
  return keys;
}

}  // namespace velkora::qbank
