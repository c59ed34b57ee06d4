/*
 * Works out what each food test shows on a sample and checks an authored practical against it.
 * foodReagents is the one table of tests; FoodObservation and FoodInference look a test up in it
 * and choose their wording by whether the sample contains the substance that the test finds.
 * validate checks the samples, then the table's columns, then each row's test and sample, and only
 * then compares the texts worked out for that row with the table, so that every lookup is known to
 * succeed.
 */
#include "labs/food_tests.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "labs/kit.h"

namespace velkora::labs {

using namespace practical;

namespace {

// The messages below spell out these limits and lists as text, so a change here needs the same
// change there.
constexpr std::size_t kMostSamples = 8;
constexpr std::size_t kName = 40;
constexpr std::array<std::string_view, 3> kLooks = {"clear", "cloudy", "oil"};
// Must include each substance that foodReagents finds; one left out could not be listed in a
// sample, and its test would never come out positive.
constexpr std::array<std::string_view, 4> kSubstances = {"starch", "reducing_sugar", "protein",
                                                         "fat"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Gives null for an unknown test. Otherwise the pointer stays valid, as the table is static and
// never changed.
const FoodReagent* reagent(std::string_view test) {
  const auto& all = foodReagents();
  const auto it = all.find(test);
  return it == all.end() ? nullptr : &it->second;
}

Result<void> validateSample(const FoodSample& s, std::size_t n,
                            std::span<const FoodSample> earlier) {
  const std::size_t chars = utf8::Count(s.Name);
  // The name is checked before anything else because the later messages identify the sample by it.
  // Its length is counted in characters, not bytes, and of two equal names the later one is
  // refused.
  const bool named = chars >= 1 && chars <= kName &&
                     std::none_of(earlier.begin(), earlier.end(),
                                  [&](const FoodSample& e) { return e.Name == s.Name; });
  if (!named) {
    return Fail(
        Errorf("food tests lab, sample %d needs a name of its own, at most 40 characters", n));
  }
  if (!oneOf(kLooks, s.Look)) {
    return Fail(Errorf("food tests lab, sample %s: look is clear, cloudy or oil", s.Name));
  }
  for (std::size_t i = 0; i < s.Contains.size(); ++i) {
    const std::string& code = s.Contains[i];
    // Searches only the entries before i; ending at i means none matched. In fat, starch, fat the
    // third entry is found at position 0, so it is refused.
    const bool once =
        std::find(s.Contains.begin(), s.Contains.begin() + static_cast<std::ptrdiff_t>(i), code) ==
        s.Contains.begin() + static_cast<std::ptrdiff_t>(i);
    if (!oneOf(kSubstances, code) || !once) {
      return Fail(Errorf(
          "food tests lab, sample %s: contains lists starch, reducing_sugar, protein or fat, "
          "each once",
          s.Name));
    }
  }
  return Ok();
}

// The observation cell, then the inference cell, of one row.
Result<void> checkTexts(const ObservationTable& table, std::size_t row, std::size_t r,
                        std::span<const std::int64_t> columns, std::span<const std::string> texts) {
  const auto index = static_cast<std::int64_t>(row);
  // columns and texts run in parallel, so texts must be at least as long. row counts from 0 for
  // the lookups and r from 1 for the messages.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!learnerEmpty(table, index, columns[i])) {
      return Fail(Errorf(
          "food tests lab, table row %d: what is observed and inferred is the learner's, so the "
          "cells must be empty",
          r));
    }
    if (!expectedTextAgrees(table, index, columns[i], texts[i])) {
      return Fail(Errorf(
          "food tests lab, table row %d: the bench gives %q, which the table would mark wrong", r,
          texts[i]));
    }
  }
  return Ok();
}

}  // namespace

const std::map<std::string_view, FoodReagent, std::less<>>& foodReagents() {
  // Built once, on the first call. In each entry come the substance found, its printed name, the
  // positive result and the negative one.
  static const std::map<std::string_view, FoodReagent, std::less<>> table = {
      {"iodine", {"starch", "Starch", "Blue-black colour", "Stays yellowish-brown"}},
      {"benedict", {"reducing_sugar", "Reducing sugar", "Brick-red precipitate", "Stays blue"}},
      {"biuret", {"protein", "Protein", "Violet colour", "Stays blue"}},
      {"sudan", {"fat", "Fat", "Red-stained oil layer on top", "No red oil layer"}},
  };
  return table;
}

std::string FoodObservation(const FoodSample& sample, std::string_view test) {
  const FoodReagent* r = reagent(test);
  // An unknown test gives an empty text rather than an error, so validate refuses such a test
  // before asking. Iodine on a sample with starch gives "Blue-black colour".
  if (r == nullptr) return {};
  return std::string(sample.has(r->finds) ? r->positive : r->absent);
}

std::string FoodInference(const FoodSample& sample, std::string_view test) {
  const FoodReagent* r = reagent(test);
  if (r == nullptr) return {};
  return std::string(r->name) + (sample.has(r->finds) ? " present" : " absent");
}

Result<void> validate(const FoodTestsLab& settings, const ObservationTable* table) {
  const auto& samples = settings.Samples;
  if (samples.empty() || samples.size() > kMostSamples) {
    return Fail(Error("a food tests lab has 1 to 8 samples"));
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::span<const FoodSample> earlier(samples.data(), i);
    if (auto r = validateSample(samples[i], i + 1, earlier); !r) return r;
  }

  const std::array<std::int64_t, 2> columns = {settings.ObservationColumn,
                                               settings.InferenceColumn};
  // Has to pass before *table is used or a column's Kind is read.
  if (auto r = labColumns("a food tests lab", table, columns); !r) return r;
  for (std::int64_t c : columns) {
    if (column(*table, c)->Kind != "text") {
      return Fail(Error("a food tests lab's observation and inference columns are text columns"));
    }
  }
  // Equal lengths let one index serve both lists in the loop below.
  if (settings.Rows.size() != table->Rows.size()) {
    return Fail(Errorf(
        "a food tests lab says which sample and test each row of the table is for: it has %d, "
        "the table has %d rows",
        settings.Rows.size(), table->Rows.size()));
  }

  // Holds sample and test pairs: iodine may be used on samples 0 and 1, but not twice on sample 0.
  // The views refer to text in settings, which outlives the set.
  std::set<std::pair<std::int64_t, std::string_view>> done;
  for (std::size_t i = 0; i < settings.Rows.size(); ++i) {
    const FoodTestRow& row = settings.Rows[i];
    const std::size_t r = i + 1;
    if (reagent(row.Test) == nullptr) {
      return Fail(
          Errorf("food tests lab, table row %d: the test is iodine, benedict, biuret or sudan", r));
    }
    // Samples count from 0, so three samples allow 0 to 2. The negative test comes first, which
    // keeps the cast to unsigned, and the indexing below, to valid values.
    if (row.Sample < 0 || static_cast<std::uint64_t>(row.Sample) >= samples.size()) {
      return Fail(Errorf("food tests lab, table row %d: there is no sample %d", r, row.Sample));
    }
    if (!done.emplace(row.Sample, row.Test).second) {
      return Fail(Errorf("food tests lab, table row %d repeats a test on the same sample", r));
    }
    const FoodSample& sample = samples[static_cast<std::size_t>(row.Sample)];
    const std::array<std::string, 2> texts = {FoodObservation(sample, row.Test),
                                              FoodInference(sample, row.Test)};
    if (auto res = checkTexts(*table, i, r, columns, texts); !res) return res;
  }
  return Ok();
}

}  // namespace velkora::labs
