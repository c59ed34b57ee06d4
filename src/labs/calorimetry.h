// The calorimetry bench: a copper calorimeter with a stirrer in a room, set up
// for the method of mixtures, the latent heat of ice or the electrical
// method. Its readings come from a time-step model of a careful learner's
// run (stirred, jacket and lid on, ice dried, heater and thermometer in oil,
// the heated block lagged), and every expected number in the table must
// agree with the model's thermometer.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// The calorimeter with what is in it, as the model steps it.
struct CalPot {
  double Water = 0;           // g; meltwater is added to it
  double T = 0;               // °C, shared by calorimeter, stirrer and water
  double R = 0;               // °C, the thermometer's reading
  double B = 0;               // °C, the block's temperature
  bool BlockIn = false;       // whether the block is in the water
  std::vector<double> Ice{};  // g of each floating piece, in the order they went in
};

// The heated block of the electrical method.
struct CalBlock {
  double H = 0;  // °C, the heater
  double B = 0;  // °C, the block
  double R = 0;  // °C, the thermometer's reading
};

// One 0.05 s step of the calorimeter. Capacities in J g⁻¹ K⁻¹, masses in g,
// the block's heat capacity in J K⁻¹, the latent heat in J g⁻¹. Every update
// uses the values from before the step.
void CalPotStep(CalPot& pot, bool stirred, bool jacket, bool lid, double roomC, double calorimeterG,
                double waterC, double copperC, double blockCapacity, double latent);
// The calorimeter's loss to the room, in W K⁻¹.
double CalLoss(bool jacket, bool lid);
// The block's temperature as it enters the calorimeter from the boiling water.
double CalCarried(double boilC, double roomC);
// The highest reading θ₂ of one trial of the method of mixtures.
double MixturePeak(const practical::CalorimetryLab& lab,
                   const practical::CalorimetryMixtures& mixtures, double waterG);
// The lowest reading θ₂ once the pieces of ice are in.
double IceLowest(const practical::CalorimetryLab& lab, const practical::CalorimetryIce& ice);
// One 0.05 s step of the heated block; the heat capacity in J K⁻¹, the power in W.
void CalBlockStep(CalBlock& block, bool oiled, bool lagged, double roomC, double capacity,
                  double power);
// The thermometer's reading `seconds` after the heater was switched on.
double HeaterReading(const practical::CalorimetryLab& lab,
                     const practical::CalorimetryElectrical& electrical, double seconds);

// One learner's reading at row `row`, column `col` (from 0) against the
// bench's value; `name` says what the reading is.
Result<void> calExpect(const practical::ObservationTable& table, std::int64_t row, std::int64_t col,
                       std::string_view name, double bench);

// The mode's own checks; the lab must carry the mode's settings.
Result<void> validateMixtures(const practical::CalorimetryLab& lab,
                              const practical::ObservationTable* table);
Result<void> validateIce(const practical::CalorimetryLab& lab,
                         const practical::ObservationTable* table);
Result<void> validateElectrical(const practical::CalorimetryLab& lab,
                                const practical::ObservationTable* table);

Result<void> validate(const practical::CalorimetryLab& settings,
                      const practical::ObservationTable* table);

}  // namespace velkora::labs
