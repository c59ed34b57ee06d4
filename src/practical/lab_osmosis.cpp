/*
 * Binds the osmosis bench's JSON to OsmosisLab, with a second table for the strips in its list.
 */
#include "practical/lab_osmosis.h"

#include "practical/json_binding.h"

namespace velkora::practical::bind {

const Members<OsmosisStrip>& Binding<OsmosisStrip>::Get() {
  static const Members<OsmosisStrip> m = {
      field("initial_g", &OsmosisStrip::InitialG),
      field("final_g", &OsmosisStrip::FinalG),
  };
  return m;
}

const Members<OsmosisLab>& Binding<OsmosisLab>::Get() {
  // A strip holds no row number, so its place in strips is its only link to the table: the third
  // strip belongs to the third row, and reordering the list moves masses between rows.
  static const Members<OsmosisLab> m = {
      field("concentration_column", &OsmosisLab::ConcentrationColumn),
      field("initial_column", &OsmosisLab::InitialColumn),
      field("final_column", &OsmosisLab::FinalColumn),
      field("solute", &OsmosisLab::Solute),
      field("minutes", &OsmosisLab::Minutes),
      field("surface_g", &OsmosisLab::SurfaceG),
      field("strips", &OsmosisLab::Strips),
  };
  return m;
}

}  // namespace velkora::practical::bind
