/*
 * Ties the mirror bench's settings to their JSON keys in one table, built on the first Get() and
 * shared by later calls; no key is marked kOmit.
 */
#include "practical/lab_concave_mirror.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<MirrorLab>& Binding<MirrorLab>::Get() {
  static const Members<MirrorLab> m = {
      field("u_column", &MirrorLab::UColumn), field("v_column", &MirrorLab::VColumn),
      field("focal_cm", &MirrorLab::FocalCm), field("aperture_cm", &MirrorLab::ApertureCm),
      field("pole_cm", &MirrorLab::PoleCm),   field("eye_cm", &MirrorLab::EyeCm),
      field("bench_cm", &MirrorLab::BenchCm),
  };
  return m;
}

}  // namespace velkora::practical::bind
