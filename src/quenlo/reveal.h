// The reveal of one question as the platform gives it: the correct answer,
// the explanations and, for a practical, its record and marking.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::quenlo {

struct PracticalReveal {
  practical::Practical Practical;
  practical::PracticalCheck Check;
  // The learner's marks against the rubric, one per criterion; null until given.
  std::optional<std::vector<double>> SelfMarks;
  double Score = 0;
  double Max = 0;
};

struct Reveal {
  // For fill in the blank: the accepted answers separated by "|".
  std::string CorrectAnswer;
  std::string Explanation;
  std::map<std::string, std::string> OptionExplanation;
  std::vector<std::string> KeyPoints;
  std::optional<std::string> ExplanationImage;
  // The explanation picture's pixel size; null when unknown.
  std::optional<practical::ImageSize> ExplanationSize;
  std::optional<PracticalReveal> Practical;
};

// Reads a reveal from its JSON: keys without regard to case, unknown keys
// passed over, a value of the wrong type refused.
Result<Reveal> ReadReveal(std::string_view text);

}  // namespace velkora::quenlo
