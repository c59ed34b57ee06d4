#include "mark/mark.h"

#include "base/format.h"
#include "quenlo/mark.h"
#include "quenlo/reveal.h"

namespace velkora::mark {

bool Objective(std::string_view kind) {
  return kind == "mcq" || kind == "true_false" || kind == "fill_blank";
}

Result<bool> Answer(std::string_view kind, std::string_view reveal, std::string_view answer) {
  if (!Objective(kind)) return Fail(Errorf("a %s question is marked by the server", kind));
  auto read = quenlo::ReadReveal(reveal);
  if (!read) return Fail(Errorf("reveal: %w", read.error()));
  return quenlo::Mark(answer, quenlo::Question{.Type = std::string(kind),
                                               .CorrectAnswer = std::move(read->CorrectAnswer)});
}

}  // namespace velkora::mark
