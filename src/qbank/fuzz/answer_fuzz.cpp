// Fuzzes the reading of a learner's answer and its marking against two
// practicals, an x–y graph one and a chart one: whatever the input, reading
// never crashes, an answer fit to mark writes a form that reads the same, and
// marking it gives a finite score within the marks at stake.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "practical/practical.h"
#include "qbank/answer.h"
#include "qbank/marking.h"

namespace {

using namespace velkora;

// Aborts so that the fuzzer records a crash, in builds with NDEBUG too, where assert would vanish.
void check(bool ok) {
  if (!ok) std::abort();
}

// Both practicals are function-local statics, parsed on the first call and then shared, so the
// JSON is not read again for each input. A fixture that fails to read aborts in check before p is
// dereferenced.
const practical::Practical& fixture(bool chart) {
  static const auto read = [](std::string_view text) {
    auto p = practical::FromJSON<practical::Practical>(text);
    check(p.has_value());
    return *p;
  };
  // Mixes number, text and bit cells, chosen axes and number, text, sheet and SQL steps, so that
  // inputs can reach many branches. The step "w" has neither answer nor accept list and takes the
  // unchecked path.
  static const practical::Practical xy = read(R"({
    "table": {"columns": [{"heading": "l", "unit": "cm", "tolerance": 0.5}, {"heading": "s", "kind": "text", "match": "ignore_case", "spaces": "collapse"}, {"heading": "d", "kind": "bit"}],
      "rows": [["50", "", ""], ["", "", ""]], "expected": [[null, "full swing", 1], [100, ["half", "h"], 0]], "marks": 4},
    "graph": {"prompt": "p", "choose_axes": true, "x": {"label": "l"}, "y": {"label": "T²"}, "quantities": ["l", "T²"],
      "points": [{"x": 0, "y": 0}, {"x": 1, "y": 4}, {"x": 2, "y": 8}], "tolerance_x": 0.1, "tolerance_y": 0.2, "marks": 3},
    "steps": [{"prompt": "n", "kind": "number", "unit": "m s−2", "answer": 9.81, "tolerance": 0.1, "marks": 2},
      {"prompt": "t", "kind": "text", "accept": ["brass"], "match": "ignore_case", "marks": 1},
      {"prompt": "w", "kind": "text"},
      {"prompt": "s", "kind": "sheet", "sheet": {"columns": 2, "rows": 2, "cells": {"A1": "1"}, "targets": [{"cell": "B1", "value": 2}]}, "marks": 2},
      {"prompt": "q", "kind": "sql", "sql": {"order": "any", "columns": "any", "expected": {"columns": ["x"], "rows": [[1]]}}, "marks": 1}],
    "precautions": ["angle"]})");
  static const practical::Practical bar = read(R"({
    "graph": {"kind": "bar", "prompt": "p", "categories": ["a", "b"], "values": [1, 2], "tolerance": 0.5, "marks": 2},
    "steps": [{"prompt": "n", "kind": "number", "answer": 1, "marks": 1}]})");
  return chart ? bar : xy;
}

void one(const practical::Practical& p, std::string_view text) {
  const qbank::ReadAnswer r = qbank::ParseAnswer(p, text);
  (void)qbank::Empty(r.Answer);
  // Input with a reported problem ends here; the properties below are asked only of an answer that
  // read without one.
  if (r.Problem) return;
  const std::string written = qbank::ToJSON(r.Answer);
  const qbank::ReadAnswer again = qbank::ParseAnswer(p, written);
  check(!again.Problem);
  // Compares the two written forms, not the input, whose layout may differ from what ToJSON
  // writes.
  check(qbank::ToJSON(again.Answer) == written);
  const practical::PracticalCheck c = qbank::Check(p, r.Answer);
  check(std::isfinite(c.Score) && c.Score >= 0 && c.Score <= static_cast<double>(c.Marks));
  // One result per step, even for steps the answer left out.
  check(c.Steps.size() == p.Steps.size());
}

}  // namespace

// The bytes carry no terminating zero, so the view takes its length from size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  one(fixture(false), text);
  one(fixture(true), text);
  return 0;
}
