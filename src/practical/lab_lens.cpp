/*
 * Ties the lens bench's JSON keys to LensLab members through one constant table, built on the
 * first call to Get and returned by reference afterwards.
 */
#include "practical/lab_lens.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<LensLab>& Binding<LensLab>::Get() {
  static const Members<LensLab> m = {
      field("u_column", &LensLab::UColumn),   field("v_column", &LensLab::VColumn),
      field("focal_cm", &LensLab::FocalCm),   field("aperture_cm", &LensLab::ApertureCm),
      field("object_cm", &LensLab::ObjectCm), field("bench_cm", &LensLab::BenchCm),
  };
  return m;
}

}  // namespace velkora::practical::bind
