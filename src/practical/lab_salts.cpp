/*
 * Binds the salt analysis bench's JSON to SaltsLab and to the samples and rows it lists.
 */
#include "practical/lab_salts.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<SaltSample>& Binding<SaltSample>::Get() {
  static const Members<SaltSample> m = {
      field("name", &SaltSample::Name),
      field("cation", &SaltSample::Cation),
      field("anion", &SaltSample::Anion),
  };
  return m;
}

const Members<SaltRow>& Binding<SaltRow>::Get() {
  // The sample field is an index from 0 into the lab's samples, so removing or reordering samples
  // changes what rows refer to. With three samples, a row holding 2 means the last; remove one and
  // that index is past the end.
  static const Members<SaltRow> m = {
      field("sample", &SaltRow::Sample),
      field("stage", &SaltRow::Stage),
  };
  return m;
}

const Members<SaltsLab>& Binding<SaltsLab>::Get() {
  static const Members<SaltsLab> m = {
      field("observation_column", &SaltsLab::ObservationColumn),
      field("inference_column", &SaltsLab::InferenceColumn),
      field("samples", &SaltsLab::Samples),
      field("rows", &SaltsLab::Rows),
  };
  return m;
}

}  // namespace velkora::practical::bind
