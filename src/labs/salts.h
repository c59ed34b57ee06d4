// The salt analysis bench: one to six salts in solution and the stages of the
// standard tests run on them. The bench knows what every stage shows for
// every ion and what it lets the learner infer; the table's rows each record
// one stage on one sample, the learner writing both texts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// Ion code to the formula the inferences print (nh4 → NH₄⁺). Built once,
// then only read.
const std::map<std::string, std::string, std::less<>>& ionFormulas();

// What a stage shows and what it lets the learner infer.
struct SaltOutcome {
  std::string Observation;
  std::string Inference;
  bool operator==(const SaltOutcome&) const = default;
};

// The bench's texts for a stage on a salt; both empty for a stage the bench
// does not know.
SaltOutcome saltResult(std::string_view cation, std::string_view anion, std::string_view stage);

// Why a stage tells nothing for a cation, or none when it does tell.
Result<void> saltStageFits(std::string_view cation, std::string_view stage);

// Whether the salt is one that is tested in solution: soluble, and keeps.
bool saltSoluble(std::string_view cation, std::string_view anion);

// The samples and the rows against the table.
Result<void> validate(const practical::SaltsLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
