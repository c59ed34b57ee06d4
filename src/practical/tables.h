// The question bank's patterns and small tables, built once at start and only
// read afterwards: the picture-key and SQL-name patterns, the electrolysis
// cells' back-voltages, the theory-question patterns and the functions of the
// equation language.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace velkora::practical {

struct Tables {
  // Patterns of the practical record.
  std::unique_ptr<re2::RE2> imageKey;  // a bank picture key, the whole text
  std::unique_ptr<re2::RE2> sqlName;   // a table or column name of a dataset

  // The voltage an electrolysis cell pushes back against the battery, by cell.
  std::map<std::string, double, std::less<>> electrolyteVolts;

  // Patterns of the theory questions.
  std::unique_ptr<re2::RE2> slug;
  std::unique_ptr<re2::RE2> key;
  std::unique_ptr<re2::RE2> spaceRuns;
  std::unique_ptr<re2::RE2> partLetters;
  std::unique_ptr<re2::RE2> subParts;
  std::unique_ptr<re2::RE2> pointsAtShown;
  std::unique_ptr<re2::RE2> drawTable;
  std::unique_ptr<re2::RE2> noDrawing;
  std::array<std::unique_ptr<re2::RE2>, 13> drawing;  // asks to draw, sketch, plot or construct

  Tables();
  ~Tables();
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
};

// The tables, built on first use (the shell calls it at start); a pattern
// that does not compile ends the program there.
const Tables& tables();

// Whether the pattern matches anywhere in the text (anchored patterns: the whole text).
bool Matches(const re2::RE2& pattern, std::string_view text);

// A function of the equation language: one number in, one out, NaN for no number.
using EquationFunction = double (*)(double);

// The function an equation calls by `name` ("sin", "cos", "tan", "sqrt",
// "abs", "log", "ln", "exp"), or nullptr.
EquationFunction equationFunction(std::string_view name);

// The value snapped to 0, 1, −1, 0.5 or −0.5 when it lies within 1e-12 of one
// of them (in that order), so that sin 30° is exactly 0.5.
double snapTrig(double v);

}  // namespace velkora::practical
