// The food tests bench: the four tests its codes name, what each shows on a
// sample with and without the substance it finds, and the check of the
// samples and of the authored table against those texts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// What a test finds and what is seen: `finds` is the substance code as a
// sample's `contains` names it, `name` its printed name.
struct FoodReagent {
  std::string_view finds;
  std::string_view name;
  std::string_view positive;  // seen when the sample has the substance
  std::string_view absent;    // seen when it has not
};

// Test code to its reagent; also the list of valid tests. Built once, then
// only read.
const std::map<std::string_view, FoodReagent, std::less<>>& foodReagents();

// What is observed when `test` is run on the sample; "" for an unknown test.
std::string FoodObservation(const practical::FoodSample& sample, std::string_view test);

// What it shows: the substance's name and " present" or " absent"; "" for an
// unknown test.
std::string FoodInference(const practical::FoodSample& sample, std::string_view test);

Result<void> validate(const practical::FoodTestsLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
