/*
 * Checks how practical records are read from JSON and written back, mainly by reading a short text
 * and comparing either the record's members or the text written from it. Golden files cover the
 * full round trip, and tables of small cases cover null, absent and empty values, key case,
 * duplicates, strict integers and error paths. The helpers record a failure and hand back an empty
 * value, so a test that goes on to index a list first asserts its size. Strict reading is a mode
 * tied to a scope, and one test checks that it ends with that scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json/json.h"
#include "practical/json_binding.h"
#include "practical/practical.h"
#include "practical/testdata.h"

namespace velkora::practical {
namespace {

// Parses and prints again, so that a golden file laid out over many lines can be compared with
// ToJSON's output. A text that does not parse is recorded as a failure and gives "", so the
// missing value is not dereferenced.
std::string compact(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? json::Write(*v) : "";
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns T. After a failed read the test carries on with a default record, and the message shows
// both the text and the error.
template <class T>
T mustRead(std::string_view text) {
  auto r = FromJSON<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Text());
  return r ? *r : T{};
}

// The golden files are in the full written form: reading and writing them
// gives them back byte for byte (compacted), and reading that again gives the
// same record.
template <class T>
void roundTrip(const std::string& file) {
  const std::string text = readTestdata(file);
  const T first = mustRead<T>(text);
  const std::string written = ToJSON(first);
  // Comparing the text catches a member that is written in the wrong place or under the wrong key.
  // Comparing the records below catches a value that is lost on the second reading.
  EXPECT_EQ(written, compact(text));
  EXPECT_EQ(mustRead<T>(written), first);
}

// The file has to be in the written form already: short forms, or empty members that writing
// leaves out, would make the comparison fail.
TEST(PracticalJSON, FullPracticalRoundTrips) {
  roundTrip<Practical>("practical_full.json");
}

TEST(PracticalJSON, FullCheckRoundTrips) {
  roundTrip<PracticalCheck>("check_full.json");
}

// The round trip alone would pass if two members were swapped in both directions. Looking at
// single members ties each key to the place where its value must land.
TEST(PracticalJSON, FullPracticalReadsEveryMember) {
  const auto p = mustRead<Practical>(readTestdata("practical_full.json"));
  EXPECT_EQ(p.VideoID, 9007199254740993);  // beyond a double's exact integers
  // Stops the test here if the size is wrong, since the next line indexes the second item.
  ASSERT_EQ(p.Apparatus.size(), 2u);
  EXPECT_FALSE(p.Apparatus[1].ImageKey.has_value());
  ASSERT_TRUE(p.Table);
  EXPECT_EQ(p.Table->Columns[0].Places, 2);
  // Row 1, column 1 holds a list of two accepted texts, and their order is kept.
  EXPECT_EQ(p.Table->Expected[1][1]->Text, (List<std::string>{"fa", "F A"}));
  ASSERT_EQ(p.Steps.size(), 1u);
  const Step& s = p.Steps[0];
  ASSERT_TRUE(s.SQL && s.Sheet && s.Gradient);
  // A null in a row of SQL results is a value of its own kind, not a missing cell.
  EXPECT_EQ(s.SQL->Expected.Rows[1][0], Any::Null());
  EXPECT_EQ(s.SQL->Expected.Rows[1][1], Any::Number(2.5));
  // The formula stays as plain text, with its equals sign.
  EXPECT_EQ(s.Sheet->Cells->at("B1"), "=A1*2");
  EXPECT_EQ(s.Sheet->Targets[1].Value, Any::Text("ok"));
  ASSERT_TRUE(p.Lab);
  ASSERT_TRUE(p.Lab->Pendulum);
  EXPECT_EQ(p.Lab->Pendulum->LengthUnit, "cm");
  EXPECT_EQ(p.Lab->Pendulum->TimeColumn, 1);
  EXPECT_EQ(p.Lab->Pendulum->Oscillations, 20);
  EXPECT_EQ(p.Lab->Pendulum->G, 9.81);
  EXPECT_FALSE(p.Lab->Titration.has_value());
  ASSERT_TRUE(p.Lab->GraphPaper);
  // Whole and fractional numbers may stand in one list, and a negative one is kept.
  EXPECT_EQ(p.Lab->GraphPaper->Levels, (List<double>{2.5, -1}));
  ASSERT_TRUE(p.Lab->Construction);
  EXPECT_EQ(p.Lab->Construction->Calculated, (List<std::int64_t>{0}));
  ASSERT_TRUE(p.Lab->Guide);
  EXPECT_EQ(p.Lab->Guide->Steps[0].Done, "length");
  EXPECT_EQ(p.Lab->Guide->Terms[0].Picture, "oscillation");
  EXPECT_EQ(p.Rubric[0].Text, "Neat table");
}

// A kept answer key carries a practical beside its check; a reader of the
// larger document reads and writes each member with the records' own rules.
TEST(PracticalJSON, KeptKeyMembersReadAndWriteInFullForm) {
  const std::string practical = readTestdata("practical_full.json");
  const std::string check = readTestdata("check_full.json");
  // The key is written "Practical" here but looked up as "practical" below, so the test also
  // covers finding a member regardless of case.
  auto doc = json::Parse(R"({"Practical": )" + practical + R"(, "check": )" + check +
                         R"(, "self_marks": [1], "score": 2})");
  ASSERT_TRUE(doc);
  Practical p;
  PracticalCheck c;
  // Asserted, because the comparisons that follow mean nothing if the read failed.
  ASSERT_TRUE(ReadJSON(*json::Find(*doc, "practical"), p));
  ASSERT_TRUE(ReadJSON(*json::Find(*doc, "check"), c));
  // Goes through the value and not through ToJSON, the way a larger document would embed the
  // record.
  EXPECT_EQ(json::Write(ToJSONValue(p)), compact(practical));
  EXPECT_EQ(json::Write(ToJSONValue(c)), compact(check));
  EXPECT_EQ(p, mustRead<Practical>(practical));
}

// A default list is absent and Empty() is present without items, and equality tells them apart.
// Reset() takes a filled list back to absent, not to empty.
TEST(PracticalJSON, AbsentListDiffersFromEmpty) {
  EXPECT_NE(List<int>{}, List<int>::Empty());
  // Guards against braces being taken as a length: List<int>{1} is a list that holds the number 1.
  EXPECT_EQ(List<int>{1}, List<int>({1}));
  List<int> l = List<int>::Empty();
  l.push_back(1);
  l.Reset();
  EXPECT_TRUE(l.Absent());
  Practical a, b;
  // One empty list against an absent one is enough to make two practicals unequal, although both
  // would be written as {}.
  b.Checks = List<std::string>::Empty();
  EXPECT_NE(a, b);
}

// Mixes the short and the full form in one list to show that the choice is made item by item. In
// the output each item is an object, and the table gains "rows":null because rows is written even
// when absent.
TEST(PracticalJSON, ShortFormsReadAndWriteBackInFull) {
  const auto p = mustRead<Practical>(
      R"({"apparatus": [ "Metre rule", {"name": "Stop-watch", "image_key": "k"}],
          "table": {"columns": ["Length", {"heading": "Time", "unit": "s"}]}})");
  ASSERT_EQ(p.Apparatus.size(), 2u);
  EXPECT_EQ(p.Apparatus[0], (Apparatus{.Name = "Metre rule"}));
  EXPECT_EQ(p.Apparatus[1].ImageKey, "k");
  ASSERT_EQ(p.Table->Columns.size(), 2u);
  EXPECT_EQ(p.Table->Columns[0], (Column{.Heading = "Length"}));
  EXPECT_EQ(p.Table->Columns[1].Unit, "s");
  EXPECT_EQ(
      ToJSON(p),
      R"({"apparatus":[{"name":"Metre rule"},{"name":"Stop-watch","image_key":"k"}],)"
      R"("table":{"columns":[{"heading":"Length"},{"heading":"Time","unit":"s"}],"rows":null}})");
}

// Were only the name replaced, the new apparatus would keep the picture and the alternative text
// of the old one.
TEST(PracticalJSON, ShortFormReplacesWhatWasRead) {
  // A plain name empties the item, even one read earlier under a duplicate key.
  Apparatus a{.Name = "old", .ImageKey = "k", .ImageAlt = "alt"};
  ASSERT_TRUE(ReadJSON(json::Json("new"), a));
  EXPECT_EQ(a, (Apparatus{.Name = "new"}));
}

// Each case gives the text read and the text expected back. Columns and rows keep null apart from
// [], and a member that was not given at all comes back as null.
TEST(PracticalJSON, AbsentAndEmptyListsStayApart) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"columns": [], "rows": null})", R"({"columns":[],"rows":null})"},
      {R"({"columns": null, "rows": []})", R"({"columns":null,"rows":[]})"},
      {R"({})", R"({"columns":null,"rows":null})"},
      // Left-out lists are left out both when absent and when empty.
      {R"({"expected": [], "marks": 0})", R"({"columns":null,"rows":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToJSON(mustRead<ObservationTable>(c.in)), c.out) << c.in;
  }
  // Looks at the record itself, so that the difference is known to be held in memory and not just
  // made up on writing.
  const auto empty = mustRead<ObservationTable>(R"({"columns": []})");
  EXPECT_FALSE(empty.Columns.Absent());
  EXPECT_TRUE(empty.Rows.Absent());
  EXPECT_EQ(ToJSON(PracticalCheck{}),
            R"({"table":null,"graph":null,"steps":null,"score":0,"marks":0})");
}

// The way a number is written counts, not just its value: 3.0 and 1e2 are whole but are refused.
// 9223372036854775807 is the largest signed 64-bit integer, so it passes and the next number up
// must fail instead of wrapping. A negative mark passes, as reading does not judge the range.
TEST(PracticalJSON, IntegersAreStrict) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"marks": 3})", true},
      {R"({"marks": -3})", true},
      {R"({"marks": 3.0})", false},
      {R"({"marks": 1e2})", false},
      {R"({"marks": 2.5})", false},
      {R"({"marks": "3"})", false},
      {R"({"marks": 9223372036854775807})", true},
      {R"({"marks": 9223372036854775808})", false},
      {R"({"marks": true})", false},
  };
  for (const Case& c : cases) {
    auto r = FromJSON<ObservationTable>(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (!r) {
      // A refusal must name the member, or the message would not help to find the bad number in a
      // long document.
      EXPECT_NE(r.error().Text().find("marks"), std::string::npos) << r.error().Text();
    }
  }
  // The same rule for other integer members: one in a practical, one in a column and one in an
  // image size.
  EXPECT_FALSE(FromJSON<Practical>(R"({"video_id": 12.0})"));
  EXPECT_FALSE(FromJSON<Column>(R"({"places": 1.5})"));
  EXPECT_FALSE(FromJSON<ImageSize>(R"({"width": 1, "height": 2.0})"));
}

// The escape sits in a raw literal, so the JSON parser decodes it and not the compiler. The
// unknown "notes" holds an object with a list inside, which must be skipped whole. "Aim" and "AIM"
// count as the same key, so the second value replaces the first.
TEST(PracticalJSON, KeysIgnoreCaseUnknownKeysArePassedOverLaterDuplicateWins) {
  const auto p = mustRead<Practical>(
      R"({"Aim": "first", "notes": {"anything": [1, 2]}, "AIM": "second",
          "apparatus": [{"NAME": "Bob", "IMAGE_KEY": "k", "Image_Alt": "a"}],
          "graph": {"\u212Aind": "pie", "Prompt": "p"}})");
  EXPECT_EQ(p.Aim, "second");
  EXPECT_EQ(p.Apparatus[0], (Apparatus{.Name = "Bob", .ImageKey = "k", .ImageAlt = "a"}));
  EXPECT_EQ(p.Graph->Kind, "pie");  // the Kelvin sign folds to k
  EXPECT_EQ(p.Graph->Prompt, "p");
}

// Each member is first given a value and then null under the same key, which shows what null does
// to something already read. Marks goes 2, null and stays 2, while the optional video_id goes 5,
// null and ends absent.
TEST(PracticalJSON, NullRules) {
  const auto p = mustRead<Practical>(
      R"({"aim": "kept", "aim": null, "video_id": 5, "video_id": null,
          "procedure": ["a"], "procedure": null,
          "graph": {"prompt": "p", "x": {"label": "l"}, "x": null, "marks": 2, "marks": null},
          "steps": [{"prompt": null, "answer": 1, "answer": null}]})");
  EXPECT_EQ(p.Aim, "kept");             // null leaves a text unchanged
  EXPECT_FALSE(p.VideoID.has_value());  // and makes an optional absent
  EXPECT_TRUE(p.Procedure.Absent());    // and a list absent
  EXPECT_EQ(p.Graph->X.Label, "l");     // and leaves a record unchanged
  EXPECT_EQ(p.Graph->Marks, 2);
  EXPECT_FALSE(p.Steps[0].Answer.has_value());
  // A null element of a list is a zero element.
  const auto rows = mustRead<ObservationTable>(R"({"rows": [["a", null]]})");
  EXPECT_EQ(rows.Rows[0], (List<std::string>{"a", ""}));
}

TEST(PracticalJSON, StrictReadingRefusesUnknownKeysAndNullRecordsAndNumbers) {
  {
    // Strict reading lasts as long as this object lives, so the inner braces set where it ends.
    bind::StrictReading strict;
    // Case and duplicates as in lenient reading; optionals and lists take null.
    const auto g = mustRead<GraphTask>(
        R"({"PROMPT": "a", "prompt": "b", "points": [{"X": 1, "y": 2}], "scale": null,
            "quantities": null, "x": {"label": "l"}})");
    EXPECT_EQ(g.Prompt, "b");
    EXPECT_EQ(g.Points, (List<Point>{{1, 2}}));
    EXPECT_EQ(g.X.Label, "l");
    // In order: an unknown key at the top, an unknown key inside a list item, a null record in a
    // list, a null number, an unknown key in a nested axis, and a wrong type, which lenient
    // reading refuses as well.
    for (std::string_view bad : {R"({"notes": 1})", R"({"points": [{"x": 1, "y": 2, "z": 3}]})",
                                 R"({"points": [null]})", R"({"points": [{"x": null, "y": 1}]})",
                                 R"({"x": {"label": "l", "colour": "red"}})", R"({"prompt": 5})"}) {
      EXPECT_FALSE(FromJSON<GraphTask>(bad)) << bad;
    }
    // Cell names are exact keys of a map, never members.
    const auto t = mustRead<SheetTask>(R"({"cells": {"b2": "x", "B2": "y"}})");
    // If cell names were folded like member keys, "b2" and "B2" would merge and the size would be
    // 1.
    EXPECT_EQ(t.Cells->size(), 2u);
  }
  // Leaving the scope restores lenient reading.
  EXPECT_TRUE(FromJSON<GraphTask>(R"({"notes": 1, "points": [null]})"));
}

// Each case pairs a text with the path its error must name. Lists show as an index from 0, so the
// second cell of the first row is table.rows[0][1], and a map entry shows by its own key.
TEST(PracticalJSON, WrongTypesFailWithTheReadersError) {
  struct Case {
    const char* json;
    const char* where;
  };
  const Case cases[] = {
      {R"({"apparatus": [5]})", "apparatus[0]"},
      {R"({"apparatus": [true]})", "apparatus[0]"},
      {R"({"apparatus": [[]]})", "apparatus[0]"},
      {R"({"apparatus": {"name": "x"}})", "apparatus"},
      {R"({"aim": 3})", "aim"},
      {R"({"table": {"columns": [{"heading": 1}]}})", "table.columns[0].heading"},
      {R"({"table": {"rows": [["a", 2]]}})", "table.rows[0][1]"},
      {R"({"steps": [{"sheet": {"cells": {"A1": 2}}}]})", "steps[0].sheet.cells.A1"},
      {R"({"lab": {"kind": "ohm", "ohm": [1]}})", "lab.ohm"},
      {R"({"lab": {"guide": "read me"}})", "lab.guide"},
      {R"({"graph": {"choose_axes": "yes"}})", "graph.choose_axes"},
  };
  for (const Case& c : cases) {
    auto r = FromJSON<Practical>(c.json);
    ASSERT_FALSE(r) << c.json;
    // The words around the path pin down both of its ends. For the case lab.ohm the message must
    // hold " at lab.ohm as ", so a path that stops at lab or runs on past ohm does not match.
    EXPECT_NE(r.error().Text().find(std::string(" at ") + c.where + " as "), std::string::npos)
        << r.error().Text();
  }
  // The top value has no path, so the message has no "at" part and can be compared whole.
  auto top = FromJSON<Practical>("[1]");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Text(), "json: cannot read array as an object");
  auto syntax = FromJSON<Practical>(R"({"aim": )");
  ASSERT_FALSE(syntax);
  // A text that breaks off is a syntax error. Only the prefix is compared, which leaves the parser
  // free in the rest of its wording.
  EXPECT_EQ(syntax.error().Text().rfind("json: ", 0), 0u) << syntax.error().Text();
}

// Covers null, a number, a text, a list of two and an empty list in one grid. The rows have 2, 2
// and 1 cells, so reading does not ask for equal lengths.
TEST(PracticalJSON, ExpectedGridReadsEveryForm) {
  const auto t =
      mustRead<ObservationTable>(R"({"expected": [[null, 2.5], ["FA", ["fa", "F A"]], [[]]]})");
  ASSERT_EQ(t.Expected.size(), 3u);
  // Null gives no cell at all, unlike the empty list in the last row, which gives a cell without
  // an answer.
  EXPECT_FALSE(t.Expected[0][0].has_value());
  EXPECT_EQ(t.Expected[0][1], (Expect{.Number = 2.5}));
  EXPECT_EQ(t.Expected[1][0], (Expect{.Text = {"FA"}}));
  EXPECT_EQ(t.Expected[1][1], (Expect{.Text = {"fa", "F A"}}));
  // An empty list gives a cell with neither a number nor a text.
  ASSERT_TRUE(t.Expected[2][0].has_value());
  EXPECT_FALSE(t.Expected[2][0]->Number.has_value());
  EXPECT_TRUE(t.Expected[2][0]->Text.empty());
  // True here because the grid holds real answers, such as 2.5.
  EXPECT_TRUE(anyExpected(t));
}

// These two errors come through unchanged: the text must equal the error's own wording, with no
// path added, unlike the type errors of ordinary members.
TEST(PracticalJSON, ExpectedCellErrorsAreExact) {
  struct Case {
    const char* json;
    // A pointer lets each case name the shared error object itself, which Is() is then checked
    // against.
    const Error* err;
  };
  const Case cases[] = {
      {R"({"table": {"expected": [[["fa", 2]]]}})", &errExpectText},
      {R"({"table": {"expected": [[{}]]}})", &errExpectKind},
      {R"({"table": {"expected": [[true]]}})", &errExpectKind},
      {R"({"table": {"expected": [[false]]}})", &errExpectKind},
  };
  for (const Case& c : cases) {
    auto r = FromJSON<Practical>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.err->Text());
  }
  // Spells the wording out, because the loop compares each error with itself and would not notice
  // a change of text.
  EXPECT_EQ(errExpectText.Text(), "an expected cell's accepted answers are text");
  EXPECT_EQ(errExpectKind.Text(), "an expected cell is a number, a text, a list of texts or null");
}

// One text is written bare, several as a list, none as [] and an untouched cell as null.
TEST(PracticalJSON, ExpectedCellWritesItsSmallestForm) {
  EXPECT_EQ(ToJSON(Expect{.Number = 2.5}), "2.5");
  EXPECT_EQ(ToJSON(Expect{.Text = {"FA"}}), R"("FA")");
  EXPECT_EQ(ToJSON(Expect{.Text = {"fa", "F A"}}), R"(["fa","F A"])");
  EXPECT_EQ(ToJSON(Expect{.Text = List<std::string>::Empty()}), "[]");
  EXPECT_EQ(ToJSON(Expect{}), "null");
  // Reading a cell empties it first.
  Expect e{.Number = 1};
  // The number read earlier must be gone. Otherwise the cell would hold both forms, and writing
  // would pick the number.
  ASSERT_TRUE(ReadJSON(json::Json("x"), e));
  EXPECT_EQ(e, (Expect{.Text = {"x"}}));
  // Parsing first proves that the joined literals make valid JSON, and then its two members are
  // compared one at a time.
  auto schema = json::Parse(Expect::Schema());
  ASSERT_TRUE(schema);
  EXPECT_EQ(json::Write((*schema)["anyOf"]), R"([{"type":["number","null"]},{"type":"string"},)"
                                             R"({"type":"array","items":{"type":"string"}}])");
  EXPECT_EQ((*schema)["description"],
            "a number, the accepted text, or a list of accepted texts; null where the cell has no "
            "one right value");
}

// Pins the number format, which switches to an exponent for large and small values: 123456 stays
// as it is but 2000000 becomes 2e+06, and 0.0001 stays while 0.00001 becomes 1e-05. Trailing zeros
// go, so 2.50 shows as 2.5.
TEST(PracticalJSON, ShownGivesTheCellAsText) {
  struct Case {
    double n;
    const char* shown;
  };
  const Case cases[] = {{0.1, "0.1"},       {100, "100"},        {2.50, "2.5"},
                        {0.00001, "1e-05"}, {2000000, "2e+06"},  {0.0001, "0.0001"},
                        {123456, "123456"}, {1500000, "1.5e+06"}};
  for (const Case& c : cases) {
    const Expect e{.Number = c.n};
    EXPECT_EQ(Shown(&e), c.shown) << c.n;
  }
  // A null pointer, an absent cell and a cell with nothing in it all show as an empty text, so a
  // caller need not tell them apart.
  EXPECT_EQ(Shown(nullptr), "");
  EXPECT_EQ(Shown(std::optional<Expect>{}), "");
  const Expect texts{.Text = {"FA", "fa"}};
  // Of several accepted texts only the first is shown.
  EXPECT_EQ(Shown(&texts), "FA");
  const Expect none{};
  EXPECT_EQ(Shown(&none), "");
}

// The prism comes first in the input but last in the output. Its only member is unknown, so it is
// written with default values, because a block that is present is written even if nothing in it
// was recognised. Guide and salts were null, which makes them absent and leaves them out.
TEST(PracticalJSON, LabSettingsAreWrittenInKindOrder) {
  const auto lab = mustRead<Lab>(
      R"({"Prism": {"a": 1}, "kind": "pendulum", "pendulum": {"g": 2},
          "guide": null, "salts": null, "other": 1})");
  EXPECT_EQ(ToJSON(lab),
            R"({"kind":"pendulum","pendulum":{"length_column":0,"length_unit":"","time_column":0,)"
            R"("oscillations":0,"g":2,"amplitude_deg":0},"prism":{"shape":"",)"
            R"("refractive_index":0}})");
  EXPECT_EQ(ToJSON(Lab{}), R"({"kind":""})");
}

// The accepted form is qbank/, then 64 lowercase hex digits, then .png, .jpg or .webp. The case
// with 63 letters and an A has the right length and fails on the capital alone. The line-break
// case matters because some pattern matchers let an end mark match just before a final line break.
TEST(PracticalJSON, ValidImageKeyMatchesTheWholeText) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string key;
    bool ok;
  };
  const Case cases[] = {
      {"qbank/" + hex64 + ".png", true},
      {"qbank/" + hex64 + ".jpg", true},
      {"qbank/" + hex64 + ".webp", true},
      {"qbank/" + std::string(63, 'a') + "A.png", false},
      {"qbank/" + std::string(63, 'a') + ".png", false},
      {"qbank/" + std::string(65, 'a') + ".png", false},
      {"qbank/" + hex64 + ".jpeg", false},
      {"qbank/" + hex64 + ".gif", false},
      {"x/qbank/" + hex64 + ".png", false},
      {" qbank/" + hex64 + ".png", false},
      {"qbank/" + hex64 + ".png ", false},
      {"qbank/" + hex64 + ".png\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidImageKey(c.key), c.ok) << c.key;
}

// A step counts as checked when it has something to check against. An answer of 0 counts, since
// presence matters and not the value, but an empty accept list does not. A unit, a tolerance and
// marks without an answer are not enough.
TEST(PracticalJSON, CheckedSteps) {
  struct Case {
    Step step;
    bool checked;
  };
  const Case cases[] = {
      {Step{}, false},
      {Step{.Answer = 0}, true},
      {Step{.Accept = {"FA"}}, true},
      {Step{.Accept = List<std::string>::Empty()}, false},
      {Step{.SQL = SQLTask{}}, true},
      {Step{.Sheet = SheetTask{}}, true},
      {Step{.Unit = "cm", .Tolerance = 1, .Marks = 2}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(checked(c.step), c.checked) << ToJSON(c.step);
}

// Numbers, texts, null and booleans get kinds of their own, while the nested list is kept raw. The
// object in the last cell comes back with z still before a, so its keys are not sorted on the way
// through.
TEST(PracticalJSON, AnyValuesKeepTheirKind) {
  const auto rows = mustRead<SQLRows>(
      R"({"columns": ["a"], "rows": [[1, "x", null, true, [1, {"k": 2}], {"z": 1, "a": 2}]]})");
  const auto& r = rows.Rows[0];
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0], Any::Number(1));
  EXPECT_EQ(r[1], Any::Text("x"));
  EXPECT_EQ(r[2], Any::Null());
  EXPECT_EQ(r[3], Any::Bool(true));
  EXPECT_EQ(r[4].kind, Any::Kind::Raw);
  EXPECT_EQ(ToJSON(rows),
            R"({"columns":["a"],"rows":[[1,"x",null,true,[1,{"k":2}],{"z":1,"a":2}]]})");
}

// B2 is given twice and the later value stays. A1 is then written first although it was read in
// between, because the cells go out in key order.
TEST(PracticalJSON, SheetCellsAreWrittenSorted) {
  const auto s = mustRead<SheetTask>(R"({"cells": {"B2": "x", "A1": "y", "B2": "z"}})");
  EXPECT_EQ(ToJSON(s), R"({"columns":0,"rows":0,"cells":{"A1":"y","B2":"z"},"targets":null})");
}

TEST(PracticalJSON, SheetMapsAbsentEmptyAndLeftOut) {
  // The given cells are always written: null when absent, {} when empty. The
  // solution is left out when empty, whether it was written null or {}.
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"cells": null, "solution": null})",
       R"({"columns":0,"rows":0,"cells":null,"targets":null})"},
      {R"({"cells": {}, "solution": {}})", R"({"columns":0,"rows":0,"cells":{},"targets":null})"},
      {R"({"solution": {"B1": "=A1"}})",
       R"({"columns":0,"rows":0,"cells":null,"targets":null,"solution":{"B1":"=A1"}})"},
  };
  // The first two cases differ only in null against {}, which must show in cells and must not show
  // in solution.
  for (const Case& c : cases) EXPECT_EQ(ToJSON(mustRead<SheetTask>(c.in)), c.out) << c.in;
}

// The positional values mean width first, then height. An unset size is still written with both
// zeros.
TEST(PracticalJSON, ImageSize) {
  const auto s = mustRead<ImageSize>(R"({"Width": 640, "height": 480})");
  EXPECT_EQ(s, (ImageSize{640, 480}));
  EXPECT_EQ(ToJSON(ImageSize{}), R"({"width":0,"height":0})");
}

}  // namespace
}  // namespace velkora::practical

namespace velkora::practical {
namespace {

// Reads a lab and writes it straight back, so that a case can be given as text in and text out. A
// failed read is recorded and gives "", which then also fails the comparison.
std::string labJSON(std::string_view text) {
  auto lab = FromJSON<Lab>(text);
  EXPECT_TRUE(lab) << text << ": " << (lab ? "" : lab.error().Text());
  return lab ? ToJSON(*lab) : "";
}

// The empty blocks in the input also show that a block which is present is written with all of its
// zero settings, and that a guide keeps its empty list of steps.
TEST(LabJSON, MembersAreWrittenInTheirOwnOrderNotTheMessagesOrder) {
  // The unknown-kind message lists slide_wire, calorimetry, prism,
  // concave_mirror; the members are written calorimetry, concave_mirror,
  // slide_wire, prism.
  EXPECT_EQ(labJSON(R"({"prism": {}, "slide_wire": {}, "concave_mirror": {}, "calorimetry": {},
                        "guide": {"steps": []}, "intro": "i", "kind": "prism", "title": "t"})"),
            R"({"kind":"prism","title":"t","intro":"i",)"
            R"("calorimetry":{"mode":"","room_c":0,"water_c":0,"copper_c":0},"concave_mirror":)"
            R"({"u_column":0,"v_column":0,"focal_cm":0,"aperture_cm":0,"pole_cm":0,"eye_cm":0,)"
            R"("bench_cm":0},)"
            R"("slide_wire":{"mode":"","r_column":0,"l_column":0,"wire_ohms":0,"driver_emf":0,)"
            R"("driver_ohms":0,"galvanometer_ohms":0,"microamps_per_division":0,"divisions":0,)"
            R"("protective_ohms":0},"prism":{"shape":"","refractive_index":0},)"
            R"("guide":{"steps":[]}})");
}

// An empty list and a list with one empty item are different: "terms": [] is left out, while
// "terms": [{}] is written with an item of blank texts. The graph paper and construction cases
// show the same for graphs, levels, labels and calculated, with the plain sizes still written as
// 0.
TEST(LabJSON, OmitRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // The kind is always written, the rest left out when empty.
      {R"({})", R"({"kind":""})"},
      {R"({"title": "", "intro": "", "guide": null, "pendulum": null})", R"({"kind":""})"},
      // A guide's steps are always written: [] as [], null or absent as null.
      {R"({"guide": {"steps": [], "cards": [], "terms": [], "notes": []}})",
       R"({"kind":"","guide":{"steps":[]}})"},
      {R"({"guide": {"steps": null}})", R"({"kind":"","guide":{"steps":null}})"},
      {R"({"guide": {}})", R"({"kind":"","guide":{"steps":null}})"},
      {R"({"guide": {"steps": [{}], "terms": [{}], "notes": [{}], "cards": [{}]}})",
       R"({"kind":"","guide":{"steps":[{"text":"","where":""}],"cards":[{"icon":"","title":"",)"
       R"("text":""}],"terms":[{"term":"","means":""}],"notes":[{"on":"","see":"","why":""}]}})"},
      {R"({"graph_paper": {"graphs": [], "levels": []}})",
       R"({"kind":"","graph_paper":{"small_x":0,"small_y":0}})"},
      {R"({"graph_paper": {"graphs": [{}]}})",
       R"({"kind":"","graph_paper":{"small_x":0,"small_y":0,"graphs":[{"label":"","column":0,)"
       R"("join":""}]}})"},
      {R"({"construction": {"labels": [], "calculated": []}})",
       R"({"kind":"","construction":{"width_cm":0,"height_cm":0,"protractor":""}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(labJSON(c.in), c.out) << c.in;
}

// Folding must work at each depth, also for records inside lists. Only keys are folded, and they
// come out in their lower-case form, while the values keep their text.
TEST(LabJSON, KeysInOtherCases) {
  EXPECT_EQ(labJSON(R"({"KIND": "graph_paper", "Graph_Paper": {"SMALL_X": 0.1, "Small_Y": 2,
                        "GRAPHS": [{"Label": "y", "COLUMN": 1, "Join": "line"}]},
                        "Guide": {"STEPS": [{"TEXT": "t", "Where": "graph", "DONE": "d"}]}})"),
            R"({"kind":"graph_paper","graph_paper":{"small_x":0.1,"small_y":2,"graphs":[{"label":)"
            R"("y","column":1,"join":"line"}]},"guide":{"steps":[{"text":"t","where":"graph",)"
            R"("done":"d"}]}})");
}

// The labs are read as part of a practical, so each path starts at lab.
TEST(LabJSON, TypeErrorsNameTheirPath) {
  struct Case {
    const char* json;
    const char* where;
  };
  // The construction sizes are integers: 10.5 is refused for its fraction, and 1e300 is refused
  // too. In [0, "1"] the first item is fine and the error points to index 1.
  const Case cases[] = {
      {R"({"lab": {"graph_paper": {"small_x": "0.1"}}})", "lab.graph_paper.small_x"},
      {R"({"lab": {"graph_paper": {"graphs": [{"column": 1.5}]}}})",
       "lab.graph_paper.graphs[0].column"},
      {R"({"lab": {"construction": {"width_cm": 10.5}}})", "lab.construction.width_cm"},
      {R"({"lab": {"construction": {"height_cm": 1e300}}})", "lab.construction.height_cm"},
      {R"({"lab": {"construction": {"calculated": [0, "1"]}}})", "lab.construction.calculated[1]"},
      {R"({"lab": {"guide": {"steps": [{"text": 1}]}}})", "lab.guide.steps[0].text"},
      {R"({"lab": {"guide": {"terms": {}}}})", "lab.guide.terms"},
      {R"({"lab": {"hooke": "stiff"}})", "lab.hooke"},
      {R"({"lab": {"kind": 3}})", "lab.kind"},
  };
  for (const Case& c : cases) {
    auto r = FromJSON<Practical>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().Text().find(std::string(" at ") + c.where + " as "), std::string::npos)
        << r.error().Text();
  }
}

// An unknown kind is not an error. Its name and the title survive, but the block under "optics"
// matches no member and is dropped, so it does not come back on writing.
TEST(LabJSON, UnknownKindsAndMembers) {
  // A newer platform's kind is kept as it is, so a kept answer key still reads.
  EXPECT_EQ(labJSON(R"({"kind": "optics", "optics": {"a": 1}, "title": "Bench"})"),
            R"({"kind":"optics","title":"Bench"})");
  // Keys ignore case but the kind is a value, so "Pendulum" keeps its capital while the key "G" is
  // written back as "g".
  EXPECT_EQ(labJSON(R"({"kind": "Pendulum", "pendulum": {"G": 9.8}})"),
            R"({"kind":"Pendulum","pendulum":{"length_column":0,"length_unit":"","time_column":0,)"
            R"("oscillations":0,"g":9.8,"amplitude_deg":0}})");
}

}  // namespace
}  // namespace velkora::practical
