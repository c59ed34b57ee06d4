/*
 * Checks the shared tables through their public functions: which texts each group of patterns
 * accepts or refuses, the cell voltages, and the exact values of the equation functions. The cases
 * are lists of input and expected result run in a loop, and they read the one object that tables()
 * returns, so there is nothing to set up or reset between tests. Numbers are compared exactly,
 * because the snapping and the form of the logarithm show only in the last digits. The last test
 * reads the same object from several threads.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "practical/tables.h"

namespace velkora::practical {
namespace {

struct PatternCase {
  std::string text;
  bool matches;
};

// Uses EXPECT, so one wrong case does not hide those after it; the message shows the pattern's
// source and the text.
void expectMatches(const re2::RE2& pattern, const std::vector<PatternCase>& cases) {
  for (const PatternCase& c : cases) {
    EXPECT_EQ(Matches(pattern, c.text), c.matches) << pattern.pattern() << " on '" << c.text << "'";
  }
}

TEST(Tables, SQLName) {
  // "t\n" is refused because $ matches only at the very end of the text, not before a final
  // newline.
  expectMatches(*tables().sqlName, {{"_t1", true},
                                    {"Readings", true},
                                    {"a", true},
                                    {"1t", false},
                                    {"my-table", false},
                                    {"", false},
                                    {"t\n", false},
                                    {"é", false}});
}

TEST(Tables, SlugAndKey) {
  expectMatches(*tables().slug, {{"a", true},
                                 {"a-1", true},
                                 {"2024-physics", true},
                                 {"-a", false},
                                 {"a-", false},
                                 {"A", false},
                                 {"", false}});
  // One first character and up to 119 more make 120 the longest key: the first case has 120
  // characters, the second 121.
  expectMatches(*tables().key, {{"a" + std::string(119, 'b'), true},
                                {"a" + std::string(120, 'b'), false},
                                {".a", false},
                                {"Z9._:/-x", true},
                                {"a b", false}});
}

TEST(Tables, QuestionParts) {
  // The newline before "c)" counts as the space the pattern wants. "(i)" fails because part
  // letters stop at h, and "abc) x" because its c follows another letter.
  expectMatches(*tables().partLetters, {{"(b) Find x", true},
                                        {"first\nc) then", true},
                                        {"see (i) below", false},
                                        {"a. one", true},
                                        {"abc) x", false}});
  expectMatches(*tables().subParts, {{"(iv)", true}, {"(x)", true}, {"(xi)", false}});
  expectMatches(*tables().spaceRuns, {{"a \t b", true}, {"ab", false}});
}

TEST(Tables, WhatAQuestionAsksFor) {
  // "theory" and "breathe" both contain "the", but with a letter directly after or before it.
  // "shown" passes since the ends of the text also count as boundaries.
  expectMatches(*tables().pointsAtShown,
                {{"in the diagram", true}, {"theory", false}, {"shown", true}, {"breathe", false}});
  // Up to two words may stand between the article and "table", and "neat results" uses both. The
  // last case fails because the pattern is tied to the start of the text.
  expectMatches(*tables().drawTable, {{"draw a table of results", true},
                                      {"redraw the results table", true},
                                      {"draw a neat results table", true},
                                      {"then draw a table", false}});
  expectMatches(*tables().noDrawing, {{"diagrams are not required", true},
                                      {"no sketch is needed", true},
                                      {"a diagram is required", false}});
  const auto& d = tables().drawing;
  struct Case {
    // An index into Tables::drawing counted from 0, so reordering that array breaks these cases.
    // The failure message prints it counted from 1.
    std::size_t pattern;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {0, "draw a labelled diagram", true},
      {0, "withdraw the troops", false},
      {1, "sketch the graph of y", true},
      {2, "with the aid of a well labelled diagram", true},
      {3, "with a suitable diagram", true},
      {4, "using a sketch map", true},
      {5, "a labelled diagram of the eye", true},
      {6, "on an outline map of africa", true},
      {7, "copy and complete the table", false},
      {7, "copy the diagram", true},
      {8, "plot a graph of v against t", true},
      {9, "show the data on a bar chart", true},
      {10, "using a graph paper", true},
      {11, "with ruler and a pair of compasses", true},
      {12, "construct a triangle abc", true},
      {12, "reconstruct the triangle", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Matches(*d[c.pattern], c.text), c.matches) << c.pattern + 1 << ": " << c.text;
  }
}

TEST(Tables, ElectrolyteVolts) {
  const auto& v = tables().electrolyteVolts;
  // ASSERT stops the test on a wrong size, and a new cell has to be added here too.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.at("water"), 1.7);
  EXPECT_EQ(v.at("copper_sulphate"), 0);
  EXPECT_EQ(v.find("Water"), v.end());
}

TEST(Tables, EquationFunctions) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    double x;
    double want;  // NaN: not a number
  };
  // sin 60 is about 0.866, near no snapping target, so the plain std::sin value is expected there.
  const Case cases[] = {
      {"sin", 30, 0.5},
      {"cos", 60, 0.5},
      {"sin", 180, 0},
      {"cos", 90, 0},
      {"tan", 45, 1},
      {"tan", 135, -1},
      {"sin", -30, -0.5},
      {"sin", 60, std::sin(60 * 0.017453292519943295)},
      {"tan", 90, nan},
      {"tan", -270, nan},
      {"tan", 90.0000000001, nan},
      {"sqrt", -1, nan},
      {"sqrt", 2, std::sqrt(2.0)},
      {"abs", -2.5, 2.5},
      {"log", 0, nan},
      {"log", -1, nan},
      {"log", 1000, 2.9999999999999996},
      {"ln", -2, nan},
      {"ln", 0, nan},
      {"ln", 1, 0},
      {"exp", 0, 1},
      {"exp", 1, std::exp(1.0)},
  };
  for (const Case& c : cases) {
    const EquationFunction fn = equationFunction(c.name);
    // Must stop the test on null, as the pointer is called on the next line.
    ASSERT_NE(fn, nullptr) << c.name;
    const double got = fn(c.x);
    // NaN is unequal even to itself, so EXPECT_EQ could not check these cases.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << "(" << c.x << ") = " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name << "(" << c.x << ")";
    }
  }
  EXPECT_NE(std::sin(30 * 0.017453292519943295), 0.5);  // what snapping is for
  EXPECT_EQ(equationFunction("Sin"), nullptr);
  EXPECT_EQ(equationFunction("log10"), nullptr);
}

TEST(Tables, LogIsLnTimesTheInverseOfLn10) {
  char buf[40];
  // Seventeen significant digits are enough to tell any two doubles apart, so the text shows the
  // exact result.
  std::snprintf(buf, sizeof buf, "%.17g", equationFunction("log")(1000));
  EXPECT_STREQ(buf, "2.9999999999999996");
  EXPECT_EQ(std::log10(1000.0), 3.0);  // so log10 would not do
}

TEST(Tables, SnapTrig) {
  struct Case {
    double in, out;
  };
  // The inputs lie on both sides of the 1e-12 limit: 0.5 + 9e-13 snaps, while 0.5 + 2e-12 comes
  // back as it went in.
  const Case cases[] = {
      {5e-13, 0},       {-9e-13, 0},        {1 - 1e-13, 1},
      {-1 + 1e-13, -1}, {0.5 + 9e-13, 0.5}, {-0.5 - 9e-13, -0.5},
      {2e-12, 2e-12},   {0.75, 0.75},       {0.5 + 2e-12, 0.5 + 2e-12},
  };
  for (const Case& c : cases) EXPECT_EQ(snapTrig(c.in), c.out) << c.in;
}

TEST(Tables, ReadFromManyThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves. Each thread adds only to its own element,
  // which needs no lock.
  std::vector<int> hits(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &hits] {
      for (int n = 0; n < 200; ++n) {
        if (Matches(*tables().imageKey, "qbank/" + std::string(64, 'f') + ".webp")) ++hits[i];
      }
    });
  }
  // The joins come before the counts are read; they make the threads' writes visible, and a
  // std::thread destroyed unjoined would end the program.
  for (auto& t : threads) t.join();
  for (int h : hits) EXPECT_EQ(h, 200);
}

}  // namespace
}  // namespace velkora::practical
