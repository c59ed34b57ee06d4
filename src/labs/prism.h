// The ray-tracing benches with pins on paper: an equilateral glass prism and
// a semicircular glass block (kind prism), and the geometry they share with
// the rectangular glass block (kind refraction). Angles are in degrees from
// the normal to the face.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The angle of refraction into glass of index n for an angle of incidence i.
double RefractionAngle(double n, double i);
// How far sideways (cm) a ray is moved by crossing a block `t` cm wide.
double LateralDisplacement(double n, double t, double i);
// The angle of emergence at face AC of the 60° prism for an angle of
// incidence i at face AB; none when the ray is totally reflected there (a
// grazing ray counts as none).
std::optional<double> PrismEmergence(double n, double i);
// Where a ray entering at the middle of face AB reaches face AC, as a
// fraction of AC from the apex A (0) to C (1).
double PrismExitAlong(double n, double i);
// The angle in the air of a ray leaving the flat face with angle g in the
// glass; none when it does not leave (at the critical angle it leaves at 90°).
std::optional<double> AirAngle(double n, double g);
double CriticalAngle(double n);

// labColumns under the lab's name, then every named column must hold numbers.
Result<void> prismColumns(std::string_view name, const practical::ObservationTable* table,
                          std::span<const std::int64_t> columns);

// An expected cell at row r (from 0), column c against the bench's value v.
// `pattern` is the row's sentence up to the value, with a %d for the row
// (shown from 1) and one placeholder for v, both filled in one pass; the
// problem adds ", which the table would mark wrong". An absent grid, an empty entry or one without
// a number passes; the given cell is not looked at.
Result<void> prismHeld(const practical::ObservationTable& table, std::int64_t r, std::int64_t c,
                       std::string_view pattern, double v);

Result<void> validate(const practical::PrismLab& settings,
                      const practical::ObservationTable* table);
Result<void> validate(const practical::PrismTriangleLab& settings,
                      const practical::ObservationTable* table, double n);
Result<void> validate(const practical::PrismBlockLab& settings,
                      const practical::ObservationTable* table, double n);

}  // namespace velkora::labs
