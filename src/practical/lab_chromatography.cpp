/*
 * Ties the JSON keys of the chromatography settings to the struct members that hold them, with one
 * table for each struct. The lab's table reaches the other three through its dyes, lanes and spots
 * lists, so binding a lab draws on all four. Each table is a function-local static, built on the
 * first call to Get() and handed out by reference after that.
 */
#include "practical/lab_chromatography.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<ChromatographyDye>& Binding<ChromatographyDye>::Get() {
  static const Members<ChromatographyDye> m = {
      field("name", &ChromatographyDye::Name),
      field("colour", &ChromatographyDye::Colour),
      field("rf", &ChromatographyDye::Rf),
  };
  return m;
}

const Members<ChromatographyLane>& Binding<ChromatographyLane>::Get() {
  static const Members<ChromatographyLane> m = {
      field("label", &ChromatographyLane::Label),
      field("dyes", &ChromatographyLane::Dyes),
  };
  return m;
}

// Lane 0 is the first lane, so 0 is a real value here and neither key is marked kOmit.
const Members<ChromatographySpot>& Binding<ChromatographySpot>::Get() {
  static const Members<ChromatographySpot> m = {
      field("lane", &ChromatographySpot::Lane),
      field("dye", &ChromatographySpot::Dye),
  };
  return m;
}

const Members<ChromatographyLab>& Binding<ChromatographyLab>::Get() {
  static const Members<ChromatographyLab> m = {
      field("distance_column", &ChromatographyLab::DistanceColumn),
      field("solvent_column", &ChromatographyLab::SolventColumn),
      field("rf_column", &ChromatographyLab::RfColumn),
      field("paper_cm", &ChromatographyLab::PaperCm),
      field("base_line_cm", &ChromatographyLab::BaseLineCm),
      field("wick_cm2_per_min", &ChromatographyLab::WickCm2PerMin),
      field("solvent", &ChromatographyLab::Solvent),
      field("dyes", &ChromatographyLab::Dyes),
      field("lanes", &ChromatographyLab::Lanes),
      field("spots", &ChromatographyLab::Spots),
  };
  return m;
}

}  // namespace velkora::practical::bind
