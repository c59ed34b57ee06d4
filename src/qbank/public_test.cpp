/*
 * Checks the learner's view, the mark counts, the written parts and the picture keys. Most tests
 * read a practical from JSON with practicalOf, call the function under test and compare the result
 * with a parsed or literal expectation. The two leak tests share one fixture whose hidden members
 * carry markers, so a single text search over the written view finds any that got through.
 */
#include "qbank/public.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "qbank/testdata.h"

namespace velkora::qbank {
namespace {

using namespace practical;

// Every member the learner must not see holds SECRET or a 4242 number; the
// run, the lab and the self-checks carry them too, as the aided view shows
// those whole. A teach text and a hint are walk-through only.
constexpr std::string_view kSecrets = R"({
  "aim": "aim", "theory": "theory", "video_id": 7,
  "apparatus": [{"name": "bob", "image_key": "qbank/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png", "image_alt": "alt"}],
  "procedure": ["do it"],
  "table": {"teach": "SECRET", "columns": [
      {"heading": "h", "unit": "cm", "tolerance": 4242.4242, "match": "SECRET", "spaces": "SECRET", "expr": "SECRET", "places": 4242},
      {"heading": "k", "kind": "text"}],
    "rows": [["1", ""]], "expected": [[null, "SECRET"]], "marks": 3},
  "graph": {"prompt": "p", "x": {"label": "l", "unit": "m", "min": 0, "max": 2}, "y": {"label": "t", "min": 1, "max": 3},
    "quantities": ["l", "t"], "points": [{"x": 4242.4242, "y": 4242.4242}, {"x": 4242.5, "y": 1}],
    "tolerance_x": 4242.4242, "tolerance_y": 4242.4242, "marks": 2, "values": [4242.4242], "tolerance": 4242.4242,
    "equations": [{"expr": "SECRET", "join": "SECRET"}], "x_values": [4242.4242],
    "scale": {"x": 4242.4242, "y": 4242.4242, "marks": 4242}, "join_marks": 4242},
  "steps": [
    {"prompt": "n", "kind": "number", "teach": "SECRET", "hint": "SECRET", "unit": "s", "answer": 4242.4242,
     "tolerance": 4242.4242, "marks": 2, "checks": ["CHECK one"], "read": "SECRET", "gradient": {"x": 4242.4242, "equation": 4242}},
    {"prompt": "t", "kind": "text", "accept": ["SECRET"], "match": "SECRET", "spaces": "SECRET", "marks": 1},
    {"prompt": "q", "kind": "sql", "sql": {"modifies": "runs", "order": "any", "columns": "ordered",
     "expected": {"columns": ["SECRET"], "rows": [["SECRET", 4242.4242]]}, "query": "SECRET", "tolerance": 4242.4242}, "marks": 1},
    {"prompt": "s", "kind": "sheet", "sheet": {"columns": 2, "rows": 3, "cells": {"A1": "2"},
     "targets": [{"cell": "B1", "formula": true, "value": "SECRET", "tolerance": 4242.4242}, {"cell": "B2", "value": 4242.4242}],
     "solution": {"B1": "SECRET"}}, "marks": 2},
    {"prompt": "w", "kind": "text"}],
  "dataset": {"tables": [{"name": "runs", "columns": [{"name": "id", "type": "integer"}], "rows": [[1]]}]},
  "precautions": ["SECRET"],
  "run": {"intro": "SECRET", "frames": [{"image_key": "qbank/1123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.jpg", "caption": "SECRET"}]},
  "lab": {"kind": "pendulum", "pendulum": {"g": 4242.4242, "note": "SECRET"}},
  "checks": ["CHECK all"],
  "model_answer": "SECRET",
  "rubric": [{"criterion": "SECRET", "marks": 4}, {"criterion": "SECRET", "marks": 1}]})";

// Searching for 4242 also finds 4242.4242 and 4242.5. The members a learner may see must therefore
// hold neither marker, or the search would report them as well.
bool leaks(const std::string& text) {
  return text.find("SECRET") != std::string::npos || text.find("4242") != std::string::npos;
}

// EXPECT does not stop the test, so a text that fails to parse gives an empty Json and the
// caller's comparisons carry on without reading an absent value.
json::Json parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Json();
}

TEST(Public, LeavesOutEveryMarkerOnlyMember) {
  const Practical p = practicalOf(kSecrets);
  const std::string text = ToJSON(*Public(&p));
  json::Json v = parsed(text);
  // The bench is shown whole, its settings included.
  EXPECT_EQ(v["lab"],
            parsed(R"({"kind":"pendulum","pendulum":{"length_column":0,"length_unit":"",)"
                   R"("time_column":0,"oscillations":0,"g":4242.4242,"amplitude_deg":0}})"));
  // The lab rightly holds a 4242 number, so it has to go before the search through the rest.
  v.erase("lab");
  EXPECT_FALSE(leaks(json::Write(v))) << text;
  // The self-checks are marked CHECK, which leaks does not look for, so the plain view needs this
  // search of its own.
  EXPECT_EQ(text.find("CHECK"), std::string::npos) << text;
  EXPECT_EQ(v["asks_precautions"], true);
  // In order: the table, the graph, then the number, first text, SQL and sheet steps, 11 in all.
  // The last text step accepts no answers and adds nothing, and neither do the graph's scale and
  // join marks.
  EXPECT_EQ(v["auto_marks"], 3 + 2 + 2 + 1 + 1 + 2);
  EXPECT_EQ(v["hand_marks"], 5);
  EXPECT_EQ(v["graph"]["points_expected"], 2);
  EXPECT_FALSE(v["graph"].contains("points"));
  EXPECT_EQ(v["graph"]["x"]["label"], "l");  // the axes are not chosen: shown
  // Comparing the whole object also proves what is absent: any further key, such as a hint or a
  // tolerance, would fail it.
  EXPECT_EQ(v["steps"][0], parsed(R"({"prompt":"n","kind":"number","unit":"s","marks":2})"));
  EXPECT_EQ(v["steps"][2]["sql"],
            parsed(R"({"modifies":"runs","order":"any","columns":"ordered"})"));
  // B1 asks for a formula and says so; B2 does not, so its key is missing and not false.
  EXPECT_EQ(
      v["steps"][3]["sheet"],
      parsed(
          R"({"columns":2,"rows":3,"cells":{"A1":"2"},"targets":[{"cell":"B1","formula":true},{"cell":"B2"}]})"));
  EXPECT_EQ(
      v["table"],
      parsed(
          R"({"columns":[{"heading":"h","unit":"cm"},{"heading":"k","kind":"text"}],"rows":[["1",""]],"marks":3})"));
  EXPECT_EQ(v["dataset"]["tables"][0]["name"], "runs");
}

TEST(Public, AidedAddsTheRunAndSelfChecksOnly) {
  const Practical p = practicalOf(kSecrets);
  json::Json v = parsed(ToJSON(*PublicAided(&p)));
  EXPECT_EQ(v["checks"], parsed(R"(["CHECK all"])"));
  EXPECT_EQ(v["steps"][0]["checks"], parsed(R"(["CHECK one"])"));
  // The second step has no self-checks, so even the aided view writes no key for it.
  EXPECT_FALSE(v["steps"][1].contains("checks"));
  EXPECT_EQ(v["run"]["intro"], "SECRET");
  // Shows that the lab does carry a marker, which is why it is erased below along with the run.
  EXPECT_TRUE(leaks(json::Write(v["lab"])));
  v.erase("run");
  v.erase("lab");
  // The self-checks may remain, since their CHECK texts match neither marker.
  EXPECT_FALSE(leaks(json::Write(v))) << json::Write(v);
}

TEST(Public, AbsentPracticalAndAlwaysWrittenMembers) {
  EXPECT_FALSE(Public(nullptr));
  EXPECT_FALSE(PublicAided(nullptr));
  const Practical p{};
  const std::string text = ToJSON(*Public(&p));
  // Comparing the exact text fixes the order of the keys as well as which ones are written for an
  // empty practical: theory, for one, is left out while aim stays.
  EXPECT_EQ(text, R"({"aim":"","apparatus":[],"procedure":[],"table":null,"graph":null,"steps":[],)"
                  R"("asks_precautions":false,"auto_marks":0,"hand_marks":0})");
  // The sheet gives no cells and the graph no quantities or points, so each must come out empty,
  // not null or missing.
  const Practical sheet = practicalOf(R"({"graph": {"prompt": "p", "marks": 1},
      "steps": [{"prompt": "s", "kind": "sheet", "sheet": {"columns": 1, "rows": 1, "targets": []}}]})");
  const json::Json v = parsed(ToJSON(*Public(&sheet)));
  EXPECT_EQ(v["steps"][0]["sheet"]["cells"], json::Json::object());
  EXPECT_EQ(v["steps"][0]["sheet"]["targets"], json::Json::array());
  EXPECT_EQ(v["graph"]["quantities"], json::Json::array());
  EXPECT_EQ(v["graph"]["choose_axes"], false);
  EXPECT_EQ(v["graph"]["points_expected"], 0);
}

TEST(Public, ChosenAxesAreEmptiedInTheViewOnly) {
  const Practical p = practicalOf(R"({"graph": {"prompt": "p", "choose_axes": true,
      "x": {"label": "l", "unit": "m", "min": 0, "max": 2}, "y": {"label": "T²", "unit": "s²", "min": 1, "max": 3},
      "quantities": ["l", "T²", "T"], "points": [{"x": 1, "y": 1}], "marks": 2}})");
  // A copy taken before the call, to show below that emptying the view's axes left the practical
  // as it was.
  const Practical before = p;
  const auto view = Public(&p);
  // Label and Unit are not named here, so they are expected empty, while the limits are kept.
  EXPECT_EQ(view->Graph->X, (Axis{.Min = 0, .Max = 2}));
  EXPECT_EQ(view->Graph->Y, (Axis{.Min = 1, .Max = 3}));
  EXPECT_EQ(view->Graph->Quantities, (List<std::string>{"l", "T²", "T"}));
  EXPECT_EQ(p, before);  // marking compares the practical's own labels
  EXPECT_EQ(p.Graph->X.Label, "l");
  const json::Json v = parsed(ToJSON(*view));
  // The emptied unit drops out of the JSON, but the label is written even when empty.
  EXPECT_EQ(v["graph"]["x"], parsed(R"({"label":"","min":0,"max":2})"));
}

TEST(MarkCounts, AutoMarksAndNeedsPerson) {
  const Practical nine = practicalOf(R"({
      "table": {"columns": ["a"], "rows": [[""]], "expected": [[1]], "marks": 4},
      "graph": {"prompt": "p", "marks": 3},
      "steps": [{"prompt": "n", "kind": "number", "answer": 2, "marks": 2},
                {"prompt": "t", "kind": "text", "marks": 5}]})");
  // 4 for the table, 3 for the graph and 2 for the number step; the text step's 5 are not the
  // system's to give.
  EXPECT_EQ(AutoMarks(nine), 9);
  EXPECT_TRUE(NeedsPerson(nine));  // the text step without accepted answers
  EXPECT_EQ(RubricMarks(nine), 0);

  Practical checkedOnly = practicalOf(R"({"steps": [
      {"prompt": "n", "kind": "number", "answer": 2, "marks": 2},
      {"prompt": "t", "kind": "text", "accept": ["a"], "match": "exact", "marks": 1}]})");
  EXPECT_FALSE(NeedsPerson(checkedOnly));
  // Each copy changes one thing in a practical that needs nobody, so that change alone must turn
  // the result.
  Practical withPrecaution = checkedOnly;
  withPrecaution.Precautions = {"one"};
  EXPECT_TRUE(NeedsPerson(withPrecaution));
  EXPECT_TRUE(Public(&withPrecaution)->AsksPrecautions);
  Practical withRubric = checkedOnly;
  withRubric.Rubric = {{"a", 2}, {"b", 3}};
  EXPECT_TRUE(NeedsPerson(withRubric));
  EXPECT_EQ(RubricMarks(withRubric), 5);

  // With no steps, rubric or precautions, only the total of 0 can make a person necessary here.
  const Practical zero =
      practicalOf(R"({"table": {"columns": ["a"], "rows": [[""]], "marks": 0}})");
  EXPECT_EQ(AutoMarks(zero), 0);
  EXPECT_TRUE(NeedsPerson(zero));
}

TEST(MarkCounts, WrittenParts) {
  const Practical p = practicalOf(R"({"steps": [
      {"prompt": "one", "kind": "number", "answer": 1, "marks": 1},
      {"prompt": "two", "kind": "text"}, {"prompt": "three", "kind": "text"}]})");
  // Two answers for three steps: the first belongs to a checked step, the second has white space
  // to trim, and the third is missing.
  PracticalAnswer a{.Steps = {"checked, never listed", "  my words \n"}, .Precautions = " p "};
  // Numbers follow the place in the practical, so the list starts at 2. The precautions typed are
  // ignored, because this practical lists none.
  EXPECT_EQ(WrittenParts(p, a),
            (std::vector<WrittenPart>{{2, "two", "my words"}, {3, "three", ""}}));
  Practical careful = p;
  careful.Precautions = {"Small angle"};
  const auto parts = WrittenParts(careful, a);
  ASSERT_EQ(parts.size(), 3u);
  // The precautions come after both steps, numbered 0 and trimmed.
  EXPECT_EQ(parts[2], (WrittenPart{0, "State the precautions you would take.", "p"}));
  EXPECT_EQ(ToJSON(std::vector<WrittenPart>{parts[2]}),
            R"([{"Number":0,"Prompt":"State the precautions you would take.","Answer":"p"}])");
  // Answers alone make no parts; the practical decides what is listed.
  EXPECT_TRUE(WrittenParts(Practical{}, a).empty());
  EXPECT_EQ(ToJSON(std::vector<WrittenPart>{}), "[]");
}

TEST(MarkCounts, PictureKeys) {
  const std::string a = "qbank/" + std::string(64, 'a') + ".png";
  const std::string b = "qbank/" + std::string(64, 'b') + ".jpg";
  Practical p;
  // The first key comes twice among the apparatus and again in the run below, and one item has no
  // picture at all.
  p.Apparatus = {{.Name = "x", .ImageKey = a}, {.Name = "y"}, {.Name = "z", .ImageKey = a}};
  // An empty frame key is skipped, so the second key follows the first directly in the result.
  p.Run = practical::Run{.Frames = {{.ImageKey = ""}, {.ImageKey = b}, {.ImageKey = a}}};
  // A lab with a guide is present and must add nothing to the list.
  p.Lab = Lab{.Kind = "pendulum", .Guide = practical::LabGuide{}};
  EXPECT_EQ(PictureKeys(&p), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(PictureKeys(nullptr).empty());
  const Practical none{};
  EXPECT_TRUE(PictureKeys(&none).empty());
}

}  // namespace
}  // namespace velkora::qbank
