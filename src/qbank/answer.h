// A learner's answer to a practical: the table's cells, the graph or chart,
// one answer per step, an SQL step's rows, a sheet step's cells and the
// precautions, read strictly and checked against the practical it answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::qbank {

struct GraphAnswer {
  std::string XAxis{};
  std::string YAxis{};
  practical::List<practical::Point> Points{};
  practical::List<std::string> Values{};
  bool operator==(const GraphAnswer&) const = default;
};

struct PracticalAnswer {
  practical::List<practical::List<std::string>> Table{};
  std::optional<GraphAnswer> Graph{};
  practical::List<std::string> Steps{};
  std::string Precautions{};
  practical::List<std::optional<practical::SQLRows>> Results{};
  practical::List<std::optional<practical::CellMap>> Sheets{};
  bool operator==(const PracticalAnswer&) const = default;
};

// The answer as far as it was read, beside the first problem found (none
// when the answer is fit to mark).
struct ReadAnswer {
  PracticalAnswer Answer{};
  std::optional<Error> Problem{};
};

// The limits of an answer, in characters (code points).
inline constexpr std::size_t kAnswerChars = 20000;
inline constexpr std::size_t kCellChars = 200;
inline constexpr std::size_t kStepChars = 2000;
inline constexpr std::size_t kPrecautionChars = 5000;
inline constexpr std::size_t kValueChars = 60;
inline constexpr std::size_t kAxisChars = 80;
inline constexpr std::size_t kMostPoints = 100;
inline constexpr std::size_t kResultRows = 51;

// Reads the learner's answer text to `p`. A blank text, of any length, is an
// empty answer. The length limit counts code points on the raw text, an
// invalid UTF-8 byte counting as one; such a byte then fails the JSON read.
// Keys match members without regard to case and the later duplicate wins;
// an unknown key at any depth, a value of the wrong type, a null point or
// coordinate and anything but white space after the one value are refused.
ReadAnswer ParseAnswer(const practical::Practical& p, std::string_view text);

// Whether nothing was answered: no cell, step answer, sheet cell, chart value
// or precautions but white space, no result, no point and no axis name (an
// axis name of spaces counts as answered).
bool Empty(const PracticalAnswer& a);

// The answer as JSON, its empty members left out.
std::string ToJSON(const PracticalAnswer& a);

}  // namespace velkora::qbank
