// What a learner sees of a practical, and the counts of what is marked by the
// system and what by a person. The view holds everything needed to do the
// practical and nothing of what a right answer is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "practical/practical.h"
#include "qbank/answer.h"

namespace velkora::qbank {

struct PublicColumn {
  std::string Heading{};
  std::string Unit{};
  std::string Kind{};
  bool operator==(const PublicColumn&) const = default;
};

struct PublicTable {
  practical::List<PublicColumn> Columns{};
  practical::List<practical::List<std::string>> Rows{};
  std::int64_t Marks = 0;
  bool operator==(const PublicTable&) const = default;
};

struct PublicGraph {
  std::string Prompt{};
  practical::Axis X{};
  practical::Axis Y{};
  bool ChooseAxes = false;
  practical::List<std::string> Quantities{};
  std::int64_t PointsExpected = 0;
  std::int64_t Marks = 0;
  std::string Kind{};
  practical::List<std::string> Categories{};
  std::string Measure{};
  bool operator==(const PublicGraph&) const = default;
};

struct PublicSQL {
  std::string Modifies{};
  std::string Order{};
  std::string Columns{};
  bool operator==(const PublicSQL&) const = default;
};

struct PublicTarget {
  std::string Cell{};
  bool Formula = false;
  bool operator==(const PublicTarget&) const = default;
};

struct PublicSheet {
  std::int64_t Columns = 0;
  std::int64_t Rows = 0;
  practical::CellMap Cells{};
  practical::List<PublicTarget> Targets{};
  bool operator==(const PublicSheet&) const = default;
};

struct PublicStep {
  std::string Prompt{};
  std::string Kind{};
  std::string Unit{};
  std::int64_t Marks = 0;
  practical::List<std::string> Checks{};  // aided view only
  std::optional<PublicSQL> SQL{};
  std::optional<PublicSheet> Sheet{};
  bool operator==(const PublicStep&) const = default;
};

// The learner's view. The apparatus, procedure, given rows, quantities,
// categories, given cells, dataset, lab and (aided) run and self-checks are
// the practical's own, copied; the axes of a graph whose axes the learner
// chooses are the view's own, emptied, and never the practical's.
struct PublicPractical {
  std::string Aim{};
  std::string Theory{};
  std::optional<std::int64_t> VideoID{};
  practical::List<practical::Apparatus> Apparatus{};
  practical::List<std::string> Procedure{};
  std::optional<PublicTable> Table{};
  std::optional<PublicGraph> Graph{};
  practical::List<PublicStep> Steps{};
  std::optional<practical::Dataset> Dataset{};
  std::optional<practical::Lab> Lab{};
  bool AsksPrecautions = false;
  std::int64_t AutoMarks = 0;
  std::int64_t HandMarks = 0;
  std::optional<practical::Run> Run{};    // aided view only
  practical::List<std::string> Checks{};  // aided view only
  bool operator==(const PublicPractical&) const = default;
};

// The view of a practical; none for an absent one.
std::optional<PublicPractical> Public(const practical::Practical* p);
// The view with the run and every self-check, for practice; none for an absent practical.
std::optional<PublicPractical> PublicAided(const practical::Practical* p);

// The view as JSON: always-written lists as [] when empty, table and graph
// null when absent, a sheet's given cells {} when none.
std::string ToJSON(const PublicPractical& view);

// What the system marks: the table's marks, the graph's and every checked step's.
std::int64_t AutoMarks(const practical::Practical& p);
// What a person marks: the rubric's total, 0 without one.
std::int64_t RubricMarks(const practical::Practical& p);
// Whether a person must mark part of it: a rubric, precautions, nothing the
// system marks, or a step the system does not check.
bool NeedsPerson(const practical::Practical& p);

// One answer for a person to mark: the step's number from 1 (0 for the
// precautions), what was asked and what the learner wrote, trimmed.
struct WrittenPart {
  std::int64_t Number = 0;
  std::string Prompt{};
  std::string Answer{};
  bool operator==(const WrittenPart&) const = default;
};

inline constexpr std::string_view kPrecautionsPrompt = "State the precautions you would take.";

// The answers a person marks: each unchecked step in order, then the
// precautions when the practical lists any.
std::vector<WrittenPart> WrittenParts(const practical::Practical& p, const PracticalAnswer& a);
// The parts as JSON, keyed by the member names (Number, Prompt, Answer).
std::string ToJSON(const std::vector<WrittenPart>& parts);

// Every bank picture key the practical uses, each once, in the order first
// met: the apparatus's, then the run's frames'. The lab's own are not listed.
std::vector<std::string> PictureKeys(const practical::Practical* p);

}  // namespace velkora::qbank
