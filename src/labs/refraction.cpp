/*
 * Checks a glass block lab against its table: the index and width, then the three columns, then
 * row by row the given angle of incidence and the two cells the learner fills. The true refraction
 * angle and displacement are computed from the row's incidence with the prism bench's functions,
 * and any expected values are held to them. The first fault ends the check.
 */
#include "labs/refraction.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "labs/kit.h"
#include "labs/prism.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

Result<void> validate(const RefractionLab& s, const ObservationTable* table) {
  if (!between(s.RefractiveIndex, 1.3, 1.9)) {
    return Fail(Error("a glass block lab's refractive index must be 1.3 to 1.9"));
  }
  if (!between(s.ThicknessCm, 4, 8)) {
    return Fail(Error("a glass block lab's block must be 4 to 8 cm wide"));
  }
  const std::array<std::int64_t, 3> columns = {s.IncidenceColumn, s.RefractionColumn,
                                               s.DisplacementColumn};
  // Must precede the other uses of the table, which dereference it; a missing table is reported
  // here.
  if (auto r = labColumns("a glass block lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a glass block lab's angle and displacement columns hold numbers"));
  }
  for (std::size_t j = 0; j < table->Rows.size(); ++j) {
    const auto r = static_cast<std::int64_t>(j);
    const std::optional<double> i = givenNumber(*table, r, s.IncidenceColumn);
    // An empty cell, a word and an angle out of range share one message. The test also guards the
    // dereferences of i below.
    if (!i || !between(*i, 20, 70)) {
      return Fail(Errorf(
          "glass block lab, table row %d: the angle of incidence must be given, from 20° to 70°",
          r + 1));
    }
    struct Measured {
      std::int64_t column;
      double value;
      std::string_view pattern;
    };
    // Refraction stands first, so both of its checks finish before displacement is looked at. For
    // index 1.5, 6 cm and 30° the values are 19.47° and 1.16 cm.
    const Measured measured[] = {
        {s.RefractionColumn, RefractionAngle(s.RefractiveIndex, *i),
         "glass block lab, table row %d: the angle of refraction is %.1f°"},
        {s.DisplacementColumn, LateralDisplacement(s.RefractiveIndex, s.ThicknessCm, *i),
         "glass block lab, table row %d: the lateral displacement is %.2f cm"},
    };
    for (const Measured& m : measured) {
      if (!learnerEmpty(*table, r, m.column)) {
        return Fail(Errorf(
            "glass block lab, table row %d: what is measured from the pins is the learner's, so "
            "its cell must be empty",
            r + 1));
      }
      // The pattern takes the row number and the value, so its conversions must stay in that
      // order.
      if (auto h = prismHeld(*table, r, m.column, m.pattern, m.value); !h) return h;
    }
  }
  return Ok();
}

}  // namespace velkora::labs
