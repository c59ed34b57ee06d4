/*
 * Binds the food tests settings to JSON, the lab's table taking in the samples and rows through
 * its two lists.
 */
#include "practical/lab_food_tests.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

// FoodSample::has compares the contains strings whole, so a code in another case or spelling
// counts as not held.
const Members<FoodSample>& Binding<FoodSample>::Get() {
  static const Members<FoodSample> m = {
      field("name", &FoodSample::Name),
      field("look", &FoodSample::Look),
      field("contains", &FoodSample::Contains),
  };
  return m;
}

// The sample key is a position in the lab's samples list, so reordering that list changes which
// sample a row means.
const Members<FoodTestRow>& Binding<FoodTestRow>::Get() {
  static const Members<FoodTestRow> m = {
      field("sample", &FoodTestRow::Sample),
      field("test", &FoodTestRow::Test),
  };
  return m;
}

const Members<FoodTestsLab>& Binding<FoodTestsLab>::Get() {
  static const Members<FoodTestsLab> m = {
      field("observation_column", &FoodTestsLab::ObservationColumn),
      field("inference_column", &FoodTestsLab::InferenceColumn),
      field("samples", &FoodTestsLab::Samples),
      field("rows", &FoodTestsLab::Rows),
  };
  return m;
}

}  // namespace velkora::practical::bind
