/*
 * Simulates three calorimetry experiments in fixed time steps and checks a lab's settings and
 * results table against them. One step function advances a pot of water holding a hot block or
 * melting ice, another an electrically heated block; the search functions repeat them from the
 * starting temperatures and return a thermometer reading. Validation starts with the shared
 * constants and the mode, then hands over to that mode's validator, which checks ranges before it
 * simulates and compares each reading with the table. Every run keeps its state in a local struct,
 * so runs do not affect one another.
 */
#include "labs/calorimetry.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr std::string_view kName = "a calorimetry lab";
constexpr double kDt = 0.05;        // s of bench time a step
constexpr double kSearch = 1800;    // s: a search ends after 36000 steps
constexpr double kSettled = 0.01;   // °C past the turning point that ends a search
constexpr double kPieceEvery = 10;  // s between pieces of ice
constexpr double kGone = 1e-9;      // g of ice that has melted away
constexpr double kTooCold = 2;      // °C
constexpr double kSafe = 95;        // °C, the thermometer's safe range

// The time of step n: counted, never summed, so that the last step falls
// where the count says.
double benchTime(std::int64_t n) {
  return static_cast<double>(n) * kDt;
}

}  // namespace

// Heat loss in watts per °C above the room; the two parts add. With jacket and lid it is 0.06,
// with neither 0.86, so a pot 20 °C above the room loses 1.2 W or 17.2 W.
double CalLoss(bool jacket, bool lid) {
  return (jacket ? 0.06 : 0.51) + (lid ? 0 : 0.35);
}

// Advances the pot by kDt. The old values are copied first, so each formula works from the start
// of the step whatever the order of the assignments. Masses are in grams, so waterC, copperC and
// latent must be per gram, not per kilogram as in the settings. blockCapacity is read only while
// BlockIn is set, and latent has no effect while Ice is empty.
void CalPotStep(CalPot& pot, bool stirred, bool jacket, bool lid, double roomC, double calorimeterG,
                double waterC, double copperC, double blockCapacity, double latent) {
  const double T = pot.T;
  const double R = pot.R;
  const double B = pot.B;
  const double W = pot.Water;
  const double capacity = copperC * calorimeterG + W * waterC;
  const double h = pot.BlockIn ? (B - T) * (stirred ? 5.0 : 1.5) : 0;
  const double k = stirred ? 0.6 : 0.15;
  // The pieces that are left keep their order; the list is compacted in
  // place, as a search runs this tens of thousands of times.
  double melted = 0;
  std::size_t kept = 0;
  for (const double m : pot.Ice) {
    // Melting goes with the surface of a piece, hence the power 2/3. An 8 g piece stirred at 30 °C
    // with latent 334 loses 4 × 0.6 × 30 × 0.05 / 334, about 0.011 g a step. The min keeps a piece
    // from losing more than it has, and the max stops melting below 0 °C.
    const double mu = std::min(m, std::pow(m, 2.0 / 3.0) * k * std::max(T, 0.0) * kDt / latent);
    melted += mu;
    // kept never runs ahead of the piece being read, so writing into the same vector overwrites
    // only pieces already handled.
    if (m - mu > kGone) pot.Ice[kept++] = m - mu;
  }
  pot.Ice.resize(kept);
  const double loss = CalLoss(jacket, lid);
  // The thermometer closes a fraction of its gap to the water: 25% a second when stirred, 2% when
  // not. It therefore peaks later and lower than the water.
  pot.R = R + (T - R) * (stirred ? 0.25 : 0.02) * kDt;
  // T × capacity is the heat held above 0 °C. Meltwater arrives at 0 °C, so it brings no heat of
  // its own and only enlarges the capacity that heat is divided by below. The h × kDt gained here
  // is what the block loses on the next line.
  const double heat = (h - (T - roomC) * loss) * kDt + T * capacity - latent * melted;
  if (pot.BlockIn) pot.B = B - h * kDt / blockCapacity;
  pot.Water = W + melted;
  pot.T = heat / (capacity + melted * waterC);
}

// The block loses about 2.4% of its excess over the room on the way: from 100 °C in a 25 °C room
// it arrives at about 98.2 °C.
double CalCarried(double boilC, double roomC) {
  return roomC + (boilC - roomC) * std::exp(-0.024);
}

// Returns the highest thermometer reading, not the highest water temperature, for a stirred pot
// with jacket and lid.
double MixturePeak(const CalorimetryLab& lab, const CalorimetryMixtures& mixtures, double waterG) {
  CalPot pot{.Water = waterG,
             .T = lab.RoomC,
             .R = lab.RoomC,
             .B = CalCarried(mixtures.BoilC, lab.RoomC),
             .BlockIn = true};
  const double waterC = lab.WaterC / 1000;
  const double copperC = lab.CopperC / 1000;
  // Grams times J kg⁻¹ K⁻¹ over 1000 gives J K⁻¹: a 200 g block at 385 has 77.
  const double block = mixtures.BlockG * lab.CopperC / 1000;
  double peak = lab.RoomC;
  for (std::int64_t n = 0; benchTime(n) < kSearch; ++n) {
    CalPotStep(pot, true, true, true, lab.RoomC, mixtures.CalorimeterG, waterC, copperC, block, 1);
    // In the first step the thermometer still equals the water and does not move. Stopping at the
    // first reading that fails to rise would thus return the room temperature; the search waits
    // for a fall of more than kSettled.
    if (pot.R > peak) {
      peak = pot.R;
    } else if (peak - pot.R > kSettled) {
      break;
    }
  }
  return peak;
}

double IceLowest(const CalorimetryLab& lab, const CalorimetryIce& ice) {
  CalPot pot{.Water = ice.WaterG, .T = ice.WarmC, .R = ice.WarmC};
  const double waterC = lab.WaterC / 1000;
  const double copperC = lab.CopperC / 1000;
  const double latent = ice.LatentJPerKg / 1000;
  double lowest = ice.WarmC;
  std::size_t added = 0;
  for (std::int64_t n = 0; benchTime(n) < kSearch; ++n) {
    const double t = benchTime(n);
    // Piece number n is due at 10n seconds, the first at once. The 1e-9 keeps rounding in the
    // bench time from delaying a piece by a step.
    while (added < ice.PiecesG.size() && static_cast<double>(added) * kPieceEvery - 1e-9 <= t) {
      pot.Ice.push_back(ice.PiecesG[added]);
      ++added;
    }
    CalPotStep(pot, true, true, true, lab.RoomC, ice.CalorimeterG, waterC, copperC, 1, latent);
    if (pot.R < lowest) {
      // The reading may climb between pieces, so a rise ends the search only once all the ice has
      // been added and has melted.
      lowest = pot.R;
    } else if (added == ice.PiecesG.size() && pot.Ice.empty() && pot.R - lowest > kSettled) {
      break;
    }
  }
  return lowest;
}

// Power enters H, passes to B as q, and R trails B; H and B also lose heat to the room. Oil speeds
// both transfers: R closes 1/12 of its gap a second instead of 1/60. As in CalPotStep, old values
// are copied first.
void CalBlockStep(CalBlock& block, bool oiled, bool lagged, double roomC, double capacity,
                  double power) {
  const double H = block.H;
  const double B = block.B;
  const double R = block.R;
  const double q = (H - B) * (oiled ? 3.0 : 0.8);
  block.H = H + (power - q - (H - roomC) * 0.02) * kDt / 20;
  block.B = B + (q - (B - roomC) * (lagged ? 0.05 : 0.6)) * kDt / capacity;
  block.R = R + (B - R) * (oiled ? 1.0 / 12 : 1.0 / 60) * kDt;
}

// Runs from room temperature on each call, so table rows may come in any order. Five minutes is
// 300 s, or 6000 steps; zero seconds gives RoomC.
double HeaterReading(const CalorimetryLab& lab, const CalorimetryElectrical& electrical,
                     double seconds) {
  CalBlock block{.H = lab.RoomC, .B = lab.RoomC, .R = lab.RoomC};
  const double capacity = electrical.BlockG * electrical.BlockC / 1000;
  const double power = electrical.Amps * electrical.Volts;
  const double steps = std::round(seconds / kDt);
  for (double n = 0; n < steps; ++n) {
    CalBlockStep(block, true, true, lab.RoomC, capacity, power);
  }
  return block.R;
}

// Checks one cell that the learner fills in: it must be empty, and the simulated value must be one
// the table would accept. Rows count from 0 in code and from 1 in messages.
Result<void> calExpect(const ObservationTable& table, std::int64_t row, std::int64_t col,
                       std::string_view name, double bench) {
  if (!learnerEmpty(table, row, col)) {
    return Fail(Errorf(
        "calorimetry lab, table row %d: %s is the learner's reading, so its cell must be empty",
        row + 1, name));
  }
  if (!expectedNumberAgrees(table, row, col, bench)) {
    return Fail(Errorf(
        "calorimetry lab, table row %d: the bench gives %.2f for %s, which the table would mark "
        "wrong",
        row + 1, bench, name));
  }
  return Ok();
}

// Relies on validate having found Mixtures present. labColumns gets the table pointer before
// anything here dereferences it, so it must stay first.
Result<void> validateMixtures(const CalorimetryLab& lab, const ObservationTable* table) {
  const CalorimetryMixtures& m = *lab.Mixtures;
  if (!between(m.CalorimeterG, 30, 120) || !between(m.BlockG, 50, 500) ||
      !between(m.BoilC, 95, 100)) {
    return Fail(
        Error("a calorimetry lab's calorimeter must be 30 to 120 g, its block 50 to 500 g and its "
              "boiling water 95 to 100 °C"));
  }
  const std::int64_t columns[] = {m.WaterColumn, m.Theta1Column, m.Theta2Column};
  if (auto r = labColumns(kName, table, columns); !r) return r;
  for (std::size_t r = 0; r < table->Rows.size(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    const auto water = givenNumber(*table, row, m.WaterColumn);
    if (!water || !between(*water, 40, 200)) {
      return Fail(Errorf(
          "calorimetry lab, table row %d: each trial's mass of water must be given, 40 to 200 g, "
          "enough to cover the block",
          row + 1));
    }
    if (auto e = calExpect(*table, row, m.Theta1Column, "θ₁", lab.RoomC); !e) return e;
    // θ₂ depends on the row's own mass of water, so each row gets its own simulation, run only
    // after that mass has passed its range check.
    if (auto e = calExpect(*table, row, m.Theta2Column, "θ₂", MixturePeak(lab, m, *water)); !e) {
      return e;
    }
  }
  return Ok();
}

Result<void> validateIce(const CalorimetryLab& lab, const ObservationTable* table) {
  const CalorimetryIce& ice = *lab.Ice;
  if (!between(ice.CalorimeterG, 30, 120) || !between(ice.WaterG, 50, 200) ||
      !between(ice.WarmC, lab.RoomC, 50)) {
    return Fail(Error(
        "a calorimetry lab's calorimeter must be 30 to 120 g, its warm water 50 to 200 g, above "
        "the room and at most 50 °C"));
  }
  // WetG is range-checked but takes no part in IceLowest, so the expected θ₂ is for dried ice.
  if (ice.PiecesG.empty() || ice.PiecesG.size() > 8 || !between(ice.WetG, 0.1, 2) ||
      !between(ice.LatentJPerKg, 300000, 350000)) {
    return Fail(Error(
        "a calorimetry lab's ice is 1 to 8 pieces, carrying 0.1 to 2 g of meltwater undried, with "
        "a latent heat of 300 000 to 350 000 J kg⁻¹"));
  }
  for (double piece : ice.PiecesG) {
    if (!between(piece, 1, 15)) {
      return Fail(Error("a calorimetry lab's pieces of ice must be 1 to 15 g each"));
    }
  }
  // The ice method names rows of one column; a table without rows is as
  // good as none.
  if (auto r = labColumns(kName, table, {}); !r) return r;
  const std::int64_t value[] = {ice.ValueColumn};
  if (!numberColumns(*table, value)) {
    return Fail(Error("a calorimetry lab's value column must be a number column of the table"));
  }
  const std::int64_t rows[] = {ice.EmptyRow, ice.WaterRow, ice.FinalRow, ice.Theta1Row,
                               ice.Theta2Row};
  const auto count = static_cast<std::int64_t>(table->Rows.size());
  // Each row must exist and differ from those before it. With rows 0, 1, 2, 2, 4 the fourth fails
  // against the third.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    bool ok = rows[i] >= 0 && rows[i] < count;
    for (std::size_t j = 0; ok && j < i; ++j) ok = rows[j] != rows[i];
    if (!ok) {
      return Fail(Errorf("a calorimetry lab's rows must be different rows of the table (0 to %d)",
                         count - 1));
    }
  }
  const double lowest = IceLowest(lab, ice);
  double pieces = 0;
  for (double piece : ice.PiecesG) pieces += piece;
  if (lowest < kTooCold) {
    return Fail(Errorf(
        "calorimetry lab: %.0f g of ice would cool the water to %.1f °C, too near 0 °C for it all "
        "to melt",
        pieces, lowest));
  }
  // The masses are running totals: a 50 g calorimeter, 100 g of water and three 5 g pieces must
  // read 50, 150 and 165.
  const std::int64_t col = ice.ValueColumn;
  if (auto e =
          calExpect(*table, ice.EmptyRow, col, "the empty calorimeter's mass", ice.CalorimeterG);
      !e) {
    return e;
  }
  if (auto e = calExpect(*table, ice.WaterRow, col, "the mass with water",
                         ice.WaterG + ice.CalorimeterG);
      !e) {
    return e;
  }
  if (auto e = calExpect(*table, ice.FinalRow, col, "the mass with the melted ice",
                         pieces + ice.WaterG + ice.CalorimeterG);
      !e) {
    return e;
  }
  if (auto e = calExpect(*table, ice.Theta1Row, col, "θ₁", ice.WarmC); !e) return e;
  return calExpect(*table, ice.Theta2Row, col, "θ₂", lowest);
}

Result<void> validateElectrical(const CalorimetryLab& lab, const ObservationTable* table) {
  const CalorimetryElectrical& el = *lab.Electrical;
  if (!between(el.BlockG, 200, 2000) || !between(el.BlockC, 300, 1000) ||
      !between(el.Volts, 2, 15) || !between(el.Amps, 0.5, 5)) {
    return Fail(Error(
        "a calorimetry lab's block must be 200 to 2000 g of a metal of 300 to 1000 J kg⁻¹ K⁻¹, "
        "heated at 2 to 15 V and 0.5 to 5 A"));
  }
  const std::int64_t columns[] = {el.TimeColumn, el.ThetaColumn};
  if (auto r = labColumns(kName, table, columns); !r) return r;
  for (std::size_t r = 0; r < table->Rows.size(); ++r) {
    const auto row = static_cast<std::int64_t>(r);
    const auto minutes = givenNumber(*table, row, el.TimeColumn);
    if (!minutes || !between(*minutes, 0, 20)) {
      return Fail(Errorf("calorimetry lab, table row %d: the time must be given, 0 to 20 minutes",
                         row + 1));
    }
    // The ranges alone do not prevent overheating: 75 W for 20 minutes into 200 g at 300 J kg⁻¹
    // K⁻¹ would mean a rise of 1500 °C before losses. The simulated reading is therefore tested
    // before it is compared with the table.
    const double theta = HeaterReading(lab, el, *minutes * 60);
    if (theta > kSafe) {
      return Fail(Errorf(
          "calorimetry lab, table row %d: the block would be at %.0f °C, past the thermometer's "
          "safe range",
          row + 1, theta));
    }
    if (auto e = calExpect(*table, row, el.ThetaColumn, "θ", theta); !e) return e;
  }
  return Ok();
}

Result<void> validate(const CalorimetryLab& settings, const ObservationTable* table) {
  if (!between(settings.RoomC, 15, 35) || !between(settings.WaterC, 4100, 4300) ||
      !between(settings.CopperC, 370, 400)) {
    return Fail(Error(
        "a calorimetry lab's room must be 15 to 35 °C, its water 4100 to 4300 and its copper 370 "
        "to 400 J kg⁻¹ K⁻¹"));
  }
  // Exactly one group of settings must be present. The mode branches below then check that it is
  // the right one, which lets the validators dereference it: mode "ice" with only Mixtures set
  // passes this count but fails there.
  const int members = static_cast<int>(settings.Mixtures.has_value()) +
                      static_cast<int>(settings.Ice.has_value()) +
                      static_cast<int>(settings.Electrical.has_value());
  if (members != 1) {
    return Fail(
        Error("a calorimetry lab carries the settings of its own mode only: mixtures, ice or "
              "electrical"));
  }
  if (settings.Mode == "mixtures") {
    if (!settings.Mixtures) {
      return Fail(Error("a calorimetry lab in mixtures mode needs its mixtures settings"));
    }
    return validateMixtures(settings, table);
  }
  if (settings.Mode == "ice") {
    if (!settings.Ice) return Fail(Error("a calorimetry lab in ice mode needs its ice settings"));
    return validateIce(settings, table);
  }
  if (settings.Mode == "electrical") {
    if (!settings.Electrical) {
      return Fail(Error("a calorimetry lab in electrical mode needs its electrical settings"));
    }
    return validateElectrical(settings, table);
  }
  return Fail(Error("a calorimetry lab's mode must be mixtures, ice or electrical"));
}

}  // namespace velkora::labs
