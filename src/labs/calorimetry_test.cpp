/*
 * Holds the calorimetry model to its numbers and its validation to the exact messages it returns.
 * The model tests compare readings with loss-free heat balances and check single 0.05 s steps
 * against sums written out in full. The validation tests list small changes to a passing lab with
 * the message each must give, an empty message meaning that the lab is accepted. Both kinds start
 * from the mixtures fixture, which iceLab and electricalLab turn into the other two modes by
 * swapping the settings and the whole table.
 */
#include "labs/calorimetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "base/format.h"
#include "labs/lab_fixture.h"
#include "practical/practical.h"

namespace velkora::labs {
namespace {

using namespace practical;

// The fixture is the method of mixtures: room 20 °C, water 4200 and copper
// 390 J kg⁻¹ K⁻¹, a 60 g calorimeter and a 100 g block from water boiling at
// 100 °C; trials with 100 g and 150 g of water in column 0, θ₁ in column 1
// (tolerance 0.1) and θ₂ in column 2 (tolerance 0.01). Row 1 expects 20 and
// 26.27. The ice and electrical labs below are made from it.
CalorimetryLab& cal(Practical& p) {
  // Neither the lab nor its calorimetry settings are tested for presence, so this must be given a
  // practical made from the calorimetry fixture.
  return *p.Lab->Calorimetry;
}
// Usable while the practical holds a table. A case that resets p.Table must not call this
// afterwards.
ObservationTable& table(Practical& p) {
  return *p.Table;
}
// The mixtures settings are there in the plain fixture and gone once iceLab or electricalLab has
// run, so the cases for those modes use the accessors below.
CalorimetryMixtures& mixtures(Practical& p) {
  return *cal(p).Mixtures;
}
// Needs iceLab first, as the plain fixture has no ice settings to refer to.
CalorimetryIce& ice(Practical& p) {
  return *cal(p).Ice;
}
// Needs electricalLab first, for the same reason.
CalorimetryElectrical& electrical(Practical& p) {
  return *cal(p).Electrical;
}

// One row of expected values for a two-column table: nothing for the first column, v for the
// second. With no value both cells are left without an expectation, which lets a row be added
// without knowing what the bench would read there.
List<std::optional<Expect>> reading(std::optional<double> v) {
  if (!v) return {std::nullopt, std::nullopt};
  return {std::nullopt, Expect{.Number = *v}};
}

// 100 g of water at 30 °C in the 60 g calorimeter, three 10 g pieces of ice
// with a latent heat of 350 000 J kg⁻¹; the readings in rows 0 to 4 of
// column 1 (tolerance 0.01), expected 60, 160, 190, 30 and 5.42.
void iceLab(Practical& p) {
  // The mode, the removal of the mixtures settings and the new ice settings belong together:
  // validation refuses a lab that carries two modes' settings, and one whose mode and settings
  // differ.
  cal(p).Mode = "ice";
  cal(p).Mixtures.reset();
  cal(p).Ice = CalorimetryIce{.CalorimeterG = 60,
                              .WaterG = 100,
                              .WarmC = 30,
                              .PiecesG = {10, 10, 10},
                              .WetG = 0.5,
                              .LatentJPerKg = 350000,
                              .ValueColumn = 1,
                              .EmptyRow = 0,
                              .WaterRow = 1,
                              .FinalRow = 2,
                              .Theta1Row = 3,
                              .Theta2Row = 4};
  // The fixture's table has a column for each quantity and a row for each trial, while ice mode
  // has one value column and a row for each quantity, so the table is replaced whole.
  ObservationTable t;
  t.Columns = {Column{.Heading = "reading", .Kind = "text", .Match = "exact"},
               Column{.Heading = "value", .Tolerance = 0.01}};
  // The second cell of each row stays empty because it is the learner's reading, and validation
  // refuses one that is filled in.
  t.Rows = {{"empty calorimeter and stirrer, g", ""},
            {"with the warm water, g", ""},
            {"with the melted ice, g", ""},
            {"θ₁, °C", ""},
            {"θ₂, °C", ""}};
  // The masses add up from the settings: 60 g, then 60 + 100 = 160 g, then 160 + 3 × 10 = 190 g.
  // The 0.5 g of WetG is not in the total, since the modelled ice is dried.
  t.Expected = {reading(60), reading(160), reading(190), reading(30), reading(5.42)};
  t.Marks = 5;
  p.Table = std::move(t);
}

// A 1000 g block of 900 J kg⁻¹ K⁻¹ heated at 12 V and 2 A; times in
// minutes in column 0, θ in column 1 (tolerance 0.01), expected 20.00, 21.08,
// 27.22 and 34.75 at 0, 1, 5 and 10 minutes.
void electricalLab(Practical& p) {
  // As in iceLab, the old settings must go before the lab can pass in its new mode.
  cal(p).Mode = "electrical";
  cal(p).Mixtures.reset();
  cal(p).Electrical = CalorimetryElectrical{
      .BlockG = 1000, .BlockC = 900, .Volts = 12, .Amps = 2, .TimeColumn = 0, .ThetaColumn = 1};
  // Time is given in the table and θ is read, so the first column is filled and the second left
  // empty. The table counts minutes, while HeaterReading takes seconds: the row for 5 is the
  // reading at 300 s.
  ObservationTable t;
  t.Columns = {Column{.Heading = "time", .Unit = "min"},
               Column{.Heading = "θ", .Unit = "°C", .Tolerance = 0.01}};
  t.Rows = {{"0", ""}, {"1", ""}, {"5", ""}, {"10", ""}};
  t.Expected = {reading(20.00), reading(21.08), reading(27.22), reading(34.75)};
  t.Marks = 4;
  p.Table = std::move(t);
}

// The heat capacities of the fixture, in J K⁻¹.
constexpr double kCalorimeter = 60 * 0.39;
// The lab's settings are per kilogram and these are per gram: 390 J kg⁻¹ K⁻¹ is 0.39 J g⁻¹ K⁻¹,
// which gives 23.4 J K⁻¹ for the calorimeter and 39 J K⁻¹ for the block.
constexpr double kBlock = 100 * 0.39;

// Shows that all three starting labs are accepted, so a message in a later case comes from that
// case's own change.
TEST(CalorimetryLab, FixturePasses) {
  EXPECT_EQ(labOutcome(labFixture("calorimetry")), "");
  Practical p = labFixture("calorimetry");
  iceLab(p);
  EXPECT_EQ(labOutcome(p), "");
  // A new fixture is needed here: electricalLab removes the mixtures settings but not the ice
  // settings, so running it on the ice lab would leave two modes' settings and be refused.
  p = labFixture("calorimetry");
  electricalLab(p);
  EXPECT_EQ(labOutcome(p), "");
}

// The two protections add independently. Taking the jacket off adds 0.45 W K⁻¹ and taking the lid
// off adds 0.35, so with both off the loss is 0.06 + 0.45 + 0.35 = 0.86.
TEST(CalorimetryLab, Losses) {
  EXPECT_DOUBLE_EQ(CalLoss(true, true), 0.06);
  EXPECT_DOUBLE_EQ(CalLoss(false, true), 0.51);
  EXPECT_DOUBLE_EQ(CalLoss(true, false), 0.41);
  EXPECT_DOUBLE_EQ(CalLoss(false, false), 0.86);
}

TEST(CalorimetryLab, MethodOfMixtures) {
  const Practical p = labFixture("calorimetry");
  const CalorimetryLab& lab = *p.Lab->Calorimetry;
  // The block loses about 1.9 °C to the room on its way over, so the balance below has to start
  // from 98.10 and not from 100.
  const double entered = CalCarried(100, 20);
  EXPECT_NEAR(entered, 98.10, 0.005);
  const double peak = MixturePeak(lab, *lab.Mixtures, 100);
  EXPECT_NEAR(peak, 26.2731, 1e-4);
  // Heat lost by the block = heat gained by the calorimeter and the water,
  // with nothing lost to the room.
  const double water = 100 * 4.2;
  // The mean of the starting temperatures weighted by heat capacity: (39 × 98.10 + 443.4 × 20) ÷
  // 482.4, about 26.31 °C.
  const double equilibrium =
      (kBlock * entered + (kCalorimeter + water) * 20) / (kBlock + kCalorimeter + water);
  // Loss to the room can only pull the peak below the balance, because the water is warmer than
  // the room from the moment the block goes in. Here the gap is about 0.04 °C, and the second
  // bound keeps the loss from growing out of proportion.
  EXPECT_LT(peak, equilibrium);
  EXPECT_GT(peak, equilibrium - 0.1);
  // More water, a smaller rise.
  EXPECT_LT(MixturePeak(lab, *lab.Mixtures, 150), peak);
}

TEST(CalorimetryLab, LatentHeatOfIce) {
  Practical p = labFixture("calorimetry");
  iceLab(p);
  // A reference into p, so the change of latent heat further down reaches the next call of
  // IceLowest.
  CalorimetryLab& lab = cal(p);
  // Heat lost by the warm water and calorimeter = heat to melt the ice and
  // warm its meltwater from 0 °C, with nothing gained from the room.
  auto lossFree = [&](double latentJPerG) {
    // With 350 J g⁻¹ the water and calorimeter hold 443.4 × 30 = 13302 J above 0 °C and the 30 g
    // of ice takes 10500 J to melt. The 2802 J left, shared over 443.4 + 126 = 569.4 J K⁻¹, gives
    // 4.92 °C.
    const double warm = kCalorimeter + 100 * 4.2;
    return (warm * 30 - 30 * latentJPerG) / (warm + 30 * 4.2);
  };
  const double at350 = IceLowest(lab, *lab.Ice);
  EXPECT_NEAR(at350, 5.42, 0.005);
  EXPECT_NEAR(lossFree(350), 4.92, 0.005);
  // The water ends far below the 20 °C room, so heat leaks in and the lowest reading lies above
  // the loss-free value, by about 0.5 °C here. This is the opposite side from the mixtures peak.
  EXPECT_GT(at350, lossFree(350));
  EXPECT_LT(at350, lossFree(350) + 0.6);

  // A smaller latent heat takes less from the water, so the lowest reading rises. The gap to the
  // balance narrows to about 0.26 °C, as the water is then less far below the room.
  lab.Ice->LatentJPerKg = 300000;
  const double at300 = IceLowest(lab, *lab.Ice);
  EXPECT_NEAR(at300, 7.82, 0.005);
  EXPECT_NEAR(lossFree(300), 7.56, 0.005);
  EXPECT_GT(at300, lossFree(300));
  EXPECT_LT(at300, lossFree(300) + 0.6);
}

TEST(CalorimetryLab, WaterThatNeverWarmsAgainIsReadAfter1800Seconds) {
  Practical p = labFixture("calorimetry");
  iceLab(p);
  CalorimetryLab& lab = cal(p);
  // Melting 1 g takes 350 J from about 863 J K⁻¹, well under a degree, so the water stays near 49
  // °C and goes on losing heat to the room.
  lab.Ice->WarmC = 50;
  lab.Ice->WaterG = 200;
  lab.Ice->PiecesG = {1};
  // One gram of ice leaves the water far above the room: it cools for the
  // whole search, so the lowest reading is the one at the end of 36000 steps.
  CalPot pot{.Water = 200, .T = 50, .R = 50, .Ice = {1}};
  double last = 50;
  for (int n = 0; n < 36000; ++n) {
    // The same run as the settings above, in the step's own units: 4200 becomes 4.2, 390 becomes
    // 0.39 and 350000 becomes 350. No block is in the pot, so the 1 passed as its heat capacity
    // describes nothing.
    CalPotStep(pot, true, true, true, 20, 60, 4.2, 0.39, 1, 350);
    // Equality is allowed because the first step leaves the reading at 50: the thermometer follows
    // the old water temperature, which it already shows.
    EXPECT_LE(pot.R, last) << n;
    last = pot.R;
  }
  EXPECT_GT(last, 20);
  // Exact equality asks IceLowest to take the same 36000 steps with the same numbers. One step
  // more or fewer, or a search that stopped early, would give another reading.
  EXPECT_EQ(IceLowest(lab, *lab.Ice), last);
}

TEST(CalorimetryLab, PotStepUsesTheValuesFromBeforeIt) {
  // The block goes in at 98 °C: the water warms at once, but the thermometer
  // follows the water's old temperature, so it has not moved yet.
  CalPot pot{.Water = 100, .T = 20, .R = 20, .B = 98, .BlockIn = true};
  // The water starts at the room's temperature, so there is no loss in this step and the sums
  // below hold the block's heat alone.
  CalPotStep(pot, true, true, true, 20, 60, 4.2, 0.39, 39, 1);
  EXPECT_EQ(pot.R, 20);
  // h = (98 − 20) × 5 W for 0.05 s into 443.4 J K⁻¹; the block gives it up.
  EXPECT_NEAR(pot.T, 20 + 78 * 5 * 0.05 / 443.4, 1e-12);
  // The step moves 78 × 5 × 0.05 = 19.5 J. The water side rises by about 0.044 °C, while the
  // block, with 39 J K⁻¹, falls by 0.5 °C to 97.5.
  EXPECT_NEAR(pot.B, 98 - 78 * 5 * 0.05 / 39, 1e-12);
  // The second step finds the water warmer than the thermometer, so the reading moves now.
  CalPotStep(pot, true, true, true, 20, 60, 4.2, 0.39, 39, 1);
  EXPECT_GT(pot.R, 20);
}

TEST(CalorimetryLab, PotStepMeltsIceAndKeepsTheHeatBalance) {
  // The room at the water's temperature: no loss, so what the water gives up
  // melts the ice, and the meltwater joins it at 0 °C.
  CalPot pot{.Water = 100, .T = 30, .R = 30, .Ice = {5, 1e-10, 3}};
  // Heat is counted from 0 °C, with the unmelted ice as zero: 30 × 443.4 = 13302 J. Melted ice
  // then has to show up as latent heat in the sum after the step.
  const double before = 30 * (60 * 0.39 + 100 * 4.2);
  // The step uses the water's temperature from before it, so with the room at 30 °C the loss is
  // exactly zero even though the water cools during the step.
  CalPotStep(pot, true, true, true, 30, 60, 4.2, 0.39, 1, 335);
  ASSERT_EQ(pot.Ice.size(), 2u);  // the speck melted whole and dropped out
  EXPECT_LT(pot.Ice[0], 5);
  EXPECT_LT(pot.Ice[1], 3);
  // The 5 g and 3 g pieces each lose very little in 0.05 s, so their sizes still tell them apart
  // and show that dropping the speck from the middle did not reorder the rest.
  EXPECT_GT(pot.Ice[0], pot.Ice[1]);  // still in the order they went in
  const double melted = pot.Water - 100;
  // The mass lost by the pieces must equal the water gained, including the 1e-10 g speck, which
  // would be lost from the balance if it were dropped without being added to the water.
  EXPECT_NEAR(melted, (5 - pot.Ice[0]) + (3 - pot.Ice[1]) + 1e-10, 1e-12);
  // Meltwater brings no heat of its own at 0 °C, but it widens the mass that T is shared over. The
  // new water mass therefore belongs in the capacity, and 335 J for each gram melted in the total.
  const double after = pot.T * (60 * 0.39 + pot.Water * 4.2) + 335 * melted;
  EXPECT_NEAR(after, before, 1e-9);
  EXPECT_LT(pot.T, 30);
}

TEST(CalorimetryLab, ElectricalMethod) {
  Practical p = labFixture("calorimetry");
  electricalLab(p);
  const CalorimetryLab& lab = cal(p);
  const CalorimetryElectrical& el = *lab.Electrical;
  // No step is taken at time 0, so the reading is the room's temperature exactly.
  EXPECT_EQ(HeaterReading(lab, el, 0), 20);
  EXPECT_NEAR(HeaterReading(lab, el, 60), 21.08, 0.005);
  EXPECT_NEAR(HeaterReading(lab, el, 300), 27.22, 0.005);
  EXPECT_NEAR(HeaterReading(lab, el, 600), 34.75, 0.005);
  // Electrical energy in = heat gained by the block and the heater (20 J K⁻¹),
  // with nothing lost: the thermometer lags below it.
  const double power = 24;
  // 1000 g at 900 J kg⁻¹ K⁻¹ is 900 J K⁻¹, to which the heater's own 20 is added. At 24 W that is
  // 15.65 °C in 600 s without loss, against a reading that has risen 14.75.
  const double capacity = 900 + 20;
  auto lossFree = [&](double s) { return 20 + power * s / capacity; };
  // Time 0 is left out because both sides are 20 there and the strict comparison would fail.
  for (double s : {60.0, 300.0, 600.0, 1200.0}) {
    EXPECT_LT(HeaterReading(lab, el, s), lossFree(s)) << s;
  }
  // Once the lag has settled the rise follows P t ÷ C.
  const double rise = HeaterReading(lab, el, 600) - HeaterReading(lab, el, 300);
  const double textbook = lossFree(600) - lossFree(300);
  // Subtracting two readings cancels the steady lag of the thermometer and leaves the rate. The
  // model rises 7.53 °C against 7.83 without loss, a ratio of about 0.96, and the 5 % allowed is
  // for the heat lost to the room.
  EXPECT_NEAR(rise / textbook, 1, 0.05);
}

TEST(CalorimetryLab, HeaterStepsRoundHalfAway) {
  Practical p = labFixture("calorimetry");
  electricalLab(p);
  const CalorimetryLab& lab = cal(p);
  // The heater warms first, then the block, then the thermometer: two steps
  // leave the reading at the room's temperature, three move it.
  EXPECT_EQ(HeaterReading(lab, *lab.Electrical, 0.1), 20);    // 2 steps
  EXPECT_GT(HeaterReading(lab, *lab.Electrical, 0.125), 20);  // 2.5 rounds to 3
  // Three steps made by hand from the room's temperature must match HeaterReading exactly at 0.125
  // s. Rounding halves to even would take two steps and leave the reading at 20.
  CalBlock block{.H = 20, .B = 20, .R = 20};
  for (int i = 0; i < 3; ++i) CalBlockStep(block, true, true, 20, 900, 24);
  EXPECT_EQ(HeaterReading(lab, *lab.Electrical, 0.125), block.R);
  // A negative time takes no steps and gives the starting reading.
  EXPECT_EQ(HeaterReading(lab, *lab.Electrical, -5), 20);
}

TEST(CalorimetryLab, BlockStepUsesTheValuesFromBeforeIt) {
  CalBlock block{.H = 30, .B = 20, .R = 20};
  // The three values differ so that each flow has its own size. Block and thermometer both start
  // at the room's temperature, so the block has no loss of its own in this step.
  CalBlockStep(block, true, true, 20, 900, 24);
  // q = (30 − 20) × 3 = 30 W.
  EXPECT_NEAR(block.H, 30 + (24 - 30 - 10 * 0.02) * 0.05 / 20, 1e-12);
  EXPECT_NEAR(block.B, 20 + 30 * 0.05 / 900, 1e-12);
  EXPECT_EQ(block.R, 20);  // it follows the block's old temperature
}

TEST(CalorimetryLab, Settings) {
  const char* const kCommon =
      "a calorimetry lab's room must be 15 to 35 °C, its water 4100 to 4300 and its copper 370 to "
      "400 J kg⁻¹ K⁻¹";
  const char* const kOwnMode =
      "a calorimetry lab carries the settings of its own mode only: mixtures, ice or electrical";
  // The checks run in a fixed order: how many modes' settings are present, then whether the mode
  // is a known name, then whether the settings match it. The cases with two faults pin that order.
  // No case undoes its change, so each relies on starting from an untouched fixture.
  const LabCase cases[] = {
      {"room 14", [](Practical& p) { cal(p).RoomC = 14; }, kCommon},
      {"room 35.5", [](Practical& p) { cal(p).RoomC = 35.5; }, kCommon},
      {"water 4099", [](Practical& p) { cal(p).WaterC = 4099; }, kCommon},
      {"copper 401", [](Practical& p) { cal(p).CopperC = 401; }, kCommon},
      {"no mode member", [](Practical& p) { cal(p).Mixtures.reset(); }, kOwnMode},
      {"no mode member, whatever the mode",
       [](Practical& p) {
         cal(p).Mode = "steam";
         cal(p).Mixtures.reset();
       },
       kOwnMode},
      {"two members", [](Practical& p) { cal(p).Ice = CalorimetryIce{}; }, kOwnMode},
      {"three members",
       [](Practical& p) {
         // Empty settings are enough here, because the count is refused before their contents are
         // looked at.
         cal(p).Ice = CalorimetryIce{};
         cal(p).Electrical = CalorimetryElectrical{};
       },
       kOwnMode},
      // Exactly one member comes before the mode.
      {"two members and a bad mode",
       [](Practical& p) {
         // The capital M makes this an unknown mode, since names are matched exactly, but the
         // message must still be about the two sets of settings.
         cal(p).Mode = "Mixtures";
         cal(p).Electrical = CalorimetryElectrical{};
       },
       kOwnMode},
      {"ice mode with the mixtures member", [](Practical& p) { cal(p).Mode = "ice"; },
       "a calorimetry lab in ice mode needs its ice settings"},
      {"electrical mode with the mixtures member", [](Practical& p) { cal(p).Mode = "electrical"; },
       "a calorimetry lab in electrical mode needs its electrical settings"},
      {"mixtures mode with the ice member",
       [](Practical& p) {
         cal(p).Mixtures.reset();
         cal(p).Ice = CalorimetryIce{};
       },
       "a calorimetry lab in mixtures mode needs its mixtures settings"},
      {"mode Mixtures", [](Practical& p) { cal(p).Mode = "Mixtures"; },
       "a calorimetry lab's mode must be mixtures, ice or electrical"},
      {"no mode", [](Practical& p) { cal(p).Mode = ""; },
       "a calorimetry lab's mode must be mixtures, ice or electrical"},
  };
  expectLabCases("calorimetry", cases);
}

TEST(CalorimetryLab, MixturesRows) {
  const char* const kSettings =
      "a calorimetry lab's calorimeter must be 30 to 120 g, its block 50 to 500 g and its boiling "
      "water 95 to 100 °C";
  // Messages number rows from 1 and the code from 0, so a change to Rows[1] is reported as row 2.
  const char* const kWater =
      "calorimetry lab, table row 2: each trial's mass of water must be given, 40 to 200 g, enough "
      "to cover the block";
  // Limits are tried on both sides where it matters: 39 and 201 g of water fail while 40 and 200
  // pass, and a cell may carry its unit, as in 40 g. θ₁ at 20.1 sits on the edge of its 0.1
  // tolerance and must pass, although 20.1 − 20 comes out slightly above 0.1 in floating point.
  // With tolerance 0 even 26.27 fails, because the model gives 26.2731 unrounded.
  const LabCase cases[] = {
      {"calorimeter 29 g", [](Practical& p) { mixtures(p).CalorimeterG = 29; }, kSettings},
      {"block 501 g", [](Practical& p) { mixtures(p).BlockG = 501; }, kSettings},
      {"boiling at 94 °C", [](Practical& p) { mixtures(p).BoilC = 94; }, kSettings},
      {"no table", [](Practical& p) { p.Table.reset(); },
       "a calorimetry lab needs the practical's table: its readings are recorded in it"},
      {"θ₁ and θ₂ in one column", [](Practical& p) { mixtures(p).Theta2Column = 1; },
       "a calorimetry lab's columns must be different columns of the table (0 to 2)"},
      {"column 3", [](Practical& p) { mixtures(p).WaterColumn = 3; },
       "a calorimetry lab's columns must be different columns of the table (0 to 2)"},
      {"39 g of water", [](Practical& p) { table(p).Rows[1][0] = "39"; }, kWater},
      {"201 g of water", [](Practical& p) { table(p).Rows[1][0] = "201"; }, kWater},
      {"200 g of water", [](Practical& p) { table(p).Rows[1][0] = "200"; }, ""},
      {"40 g of water", [](Practical& p) { table(p).Rows[1][0] = "40 g"; }, ""},
      {"no water", [](Practical& p) { table(p).Rows[1][0] = ""; }, kWater},
      {"θ₁ filled in", [](Practical& p) { table(p).Rows[1][1] = "20"; },
       "calorimetry lab, table row 2: θ₁ is the learner's reading, so its cell must be empty"},
      {"θ₂ filled in", [](Practical& p) { table(p).Rows[0][2] = "26.3"; },
       "calorimetry lab, table row 1: θ₂ is the learner's reading, so its cell must be empty"},
      {"θ₁ 20.2", [](Practical& p) { table(p).Expected[0][1]->Number = 20.2; },
       "calorimetry lab, table row 1: the bench gives 20.00 for θ₁, which the table would mark "
       "wrong"},
      {"θ₁ 20.1", [](Practical& p) { table(p).Expected[0][1]->Number = 20.1; }, ""},
      {"θ₂ 26.27 with tolerance 0", [](Practical& p) { table(p).Columns[2].Tolerance = 0; },
       "calorimetry lab, table row 1: the bench gives 26.27 for θ₂, which the table would mark "
       "wrong"},
      {"θ₂ 26.3", [](Practical& p) { table(p).Expected[0][2]->Number = 26.3; },
       "calorimetry lab, table row 1: the bench gives 26.27 for θ₂, which the table would mark "
       "wrong"},
      // Without the block's cooling on its way over, the peak would be 26.47.
      {"θ₂ from 100 °C", [](Practical& p) { table(p).Expected[0][2]->Number = 26.47; },
       "calorimetry lab, table row 1: the bench gives 26.27 for θ₂, which the table would mark "
       "wrong"},
      {"an accepted text is not compared",
       [](Practical& p) { table(p).Expected[0][2] = Expect{.Text = {"about 26"}}; }, ""},
  };
  expectLabCases("calorimetry", cases);
}

TEST(CalorimetryLab, IceSettings) {
  const char* const kWarm =
      "a calorimetry lab's calorimeter must be 30 to 120 g, its warm water 50 to 200 g, above the "
      "room and at most 50 °C";
  const char* const kIce =
      "a calorimetry lab's ice is 1 to 8 pieces, carrying 0.1 to 2 g of meltwater undried, with a "
      "latent heat of 300 000 to 350 000 J kg⁻¹";
  const char* const kPiece = "a calorimetry lab's pieces of ice must be 1 to 15 g each";
  // Runs iceLab before the change, as ice(p) has nothing to refer to until then. The trailing
  // underscore keeps this helper from hiding the ice function that the changes call.
  auto ice_ = [](auto change) {
    return [change](Practical& p) {
      iceLab(p);
      change(p);
    };
  };
  // The last case has both a 16 g piece and nine pieces, which fixes that the count is checked
  // before the sizes.
  const LabCase cases[] = {
      {"calorimeter 121 g", ice_([](Practical& p) { ice(p).CalorimeterG = 121; }), kWarm},
      {"49 g of water", ice_([](Practical& p) { ice(p).WaterG = 49; }), kWarm},
      {"warm 51 °C", ice_([](Practical& p) { ice(p).WarmC = 51; }), kWarm},
      // Equal to the room passes; a five-gram piece still melts, to 15.3 °C.
      {"warm at the room's temperature", ice_([](Practical& p) {
         ice(p).WarmC = 20;
         ice(p).PiecesG = {5};
         // The final mass is now 165 g and θ₁ is 20 °C, so the old expected values would be
         // refused before the case could show that the settings pass.
         table(p).Expected.Reset();
       }),
       ""},
      {"warm below the room", ice_([](Practical& p) { ice(p).WarmC = 19.9; }), kWarm},
      {"no pieces", ice_([](Practical& p) { ice(p).PiecesG = {}; }), kIce},
      {"nine pieces", ice_([](Practical& p) { ice(p).PiecesG = {1, 1, 1, 1, 1, 1, 1, 1, 1}; }),
       kIce},
      {"wet 0.05 g", ice_([](Practical& p) { ice(p).WetG = 0.05; }), kIce},
      {"latent 299999", ice_([](Practical& p) { ice(p).LatentJPerKg = 299999; }), kIce},
      {"a 0.5 g piece", ice_([](Practical& p) {
         // The bad piece comes second, so checking the first piece alone would miss it.
         ice(p).PiecesG = {10, 0.5};
       }),
       kPiece},
      {"a 16 g piece", ice_([](Practical& p) { ice(p).PiecesG = {16}; }), kPiece},
      {"a piece count before a piece's size",
       ice_([](Practical& p) { ice(p).PiecesG = {16, 1, 1, 1, 1, 1, 1, 1, 1}; }), kIce},
  };
  expectLabCases("calorimetry", cases);
}

TEST(CalorimetryLab, IceTableAndReadings) {
  const char* const kRows = "a calorimetry lab's rows must be different rows of the table (0 to 4)";
  const char* const kTable =
      "a calorimetry lab needs the practical's table: its readings are recorded in it";
  auto ice_ = [](auto change) {
    return [change](Practical& p) {
      iceLab(p);
      change(p);
    };
  };
  // Eight 15 g pieces in 100 g of water at 30 °C cannot all melt.
  Practical cold = labFixture("calorimetry");
  iceLab(cold);
  // Cooling the water and calorimeter from 30 °C to 0 °C frees 13302 J, enough to melt about 38 g
  // at 350 J g⁻¹, far short of these 120 g.
  ice(cold).PiecesG = {15, 15, 15, 15, 15, 15, 15, 15};
  const double lowest = IceLowest(cal(cold), ice(cold));
  // Stops the test if the model no longer gets this cold, since the message below is built from
  // its result.
  ASSERT_LT(lowest, 2);
  const std::string tooCold = Sprintf(
      "calorimetry lab: 120 g of ice would cool the water to %.1f °C, too near 0 °C for it all to "
      "melt",
      lowest);
  const LabCase cases[] = {
      {"no table", ice_([](Practical& p) { p.Table.reset(); }), kTable},
      {"a table without rows", ice_([](Practical& p) {
         // The expected values go with the rows, leaving the missing rows as the one thing to
         // object to. A table without rows counts as no table.
         table(p).Rows.Reset();
         table(p).Expected.Reset();
       }),
       kTable},
      {"the value column holds text", ice_([](Practical& p) { ice(p).ValueColumn = 0; }),
       "a calorimetry lab's value column must be a number column of the table"},
      {"the value column beyond the table", ice_([](Practical& p) { ice(p).ValueColumn = 2; }),
       "a calorimetry lab's value column must be a number column of the table"},
      {"two rows equal", ice_([](Practical& p) { ice(p).Theta2Row = 1; }), kRows},
      {"row 5", ice_([](Practical& p) { ice(p).FinalRow = 5; }), kRows},
      {"row -1", ice_([](Practical& p) { ice(p).EmptyRow = -1; }), kRows},
      {"rows in another order", ice_([](Practical& p) {
         // Swapping the first and last rows in the settings and in the expected values must pass:
         // readings are found by the row settings, not by their place in the table.
         ice(p).EmptyRow = 4;
         ice(p).Theta2Row = 0;
         table(p).Expected[0] = reading(5.42);
         table(p).Expected[4] = reading(60);
       }),
       ""},
      {"too cold", ice_([](Practical& p) { ice(p).PiecesG = {15, 15, 15, 15, 15, 15, 15, 15}; }),
       tooCold},
      {"the expected final mass 191",
       ice_([](Practical& p) { table(p).Expected[2] = reading(191); }),
       "calorimetry lab, table row 3: the bench gives 190.00 for the mass with the melted ice, "
       "which the table would mark wrong"},
      {"the empty calorimeter 61", ice_([](Practical& p) { table(p).Expected[0] = reading(61); }),
       "calorimetry lab, table row 1: the bench gives 60.00 for the empty calorimeter's mass, "
       "which the table would mark wrong"},
      {"the mass with water 150", ice_([](Practical& p) { table(p).Expected[1] = reading(150); }),
       "calorimetry lab, table row 2: the bench gives 160.00 for the mass with water, which the "
       "table would mark wrong"},
      {"θ₁ 29", ice_([](Practical& p) { table(p).Expected[3] = reading(29); }),
       "calorimetry lab, table row 4: the bench gives 30.00 for θ₁, which the table would mark "
       "wrong"},
      {"θ₂ at the loss-free 4.92", ice_([](Practical& p) { table(p).Expected[4] = reading(4.92); }),
       "calorimetry lab, table row 5: the bench gives 5.42 for θ₂, which the table would mark "
       "wrong"},
      {"θ₂ at 300 000 J kg⁻¹", ice_([](Practical& p) {
         // The expected θ₂ has to move with the latent heat, from 5.42 to 7.82. The masses and θ₁
         // do not depend on it.
         ice(p).LatentJPerKg = 300000;
         table(p).Expected[4] = reading(7.82);
       }),
       ""},
      {"θ₂ filled in", ice_([](Practical& p) { table(p).Rows[4][1] = "5.4"; }),
       "calorimetry lab, table row 5: θ₂ is the learner's reading, so its cell must be empty"},
      {"no expected values", ice_([](Practical& p) { table(p).Expected.Reset(); }), ""},
  };
  expectLabCases("calorimetry", cases);
}

TEST(CalorimetryLab, ElectricalRows) {
  const char* const kSettings =
      "a calorimetry lab's block must be 200 to 2000 g of a metal of 300 to 1000 J kg⁻¹ K⁻¹, "
      "heated at 2 to 15 V and 0.5 to 5 A";
  // Applies the change after electricalLab, so that electrical(p) and the two-column table are
  // there to be changed.
  auto el = [](auto change) {
    return [change](Practical& p) {
      electricalLab(p);
      change(p);
    };
  };
  Practical hot = labFixture("calorimetry");
  electricalLab(hot);
  // Each value is at an accepted limit, the smallest block and the strongest heating, so the
  // settings pass and the temperature is what gets refused. Without loss, 75 W for 1200 s into 80
  // J K⁻¹ would be a rise of over 1000 °C.
  electrical(hot) = CalorimetryElectrical{
      .BlockG = 200, .BlockC = 300, .Volts = 15, .Amps = 5, .TimeColumn = 0, .ThetaColumn = 1};
  // Minutes turned into seconds, to match the row of 20 in the too hot case, whose message quotes
  // this reading.
  const double scorching = HeaterReading(cal(hot), electrical(hot), 20 * 60);
  ASSERT_GT(scorching, 95);
  const LabCase cases[] = {
      {"block 199 g", el([](Practical& p) { electrical(p).BlockG = 199; }), kSettings},
      {"metal 1001", el([](Practical& p) { electrical(p).BlockC = 1001; }), kSettings},
      {"1.9 V", el([](Practical& p) { electrical(p).Volts = 1.9; }), kSettings},
      {"5.1 A", el([](Practical& p) { electrical(p).Amps = 5.1; }), kSettings},
      {"no table", el([](Practical& p) { p.Table.reset(); }),
       "a calorimetry lab needs the practical's table: its readings are recorded in it"},
      {"one column twice", el([](Practical& p) { electrical(p).ThetaColumn = 0; }),
       "a calorimetry lab's columns must be different columns of the table (0 to 1)"},
      {"no time", el([](Practical& p) { table(p).Rows[1][0] = ""; }),
       "calorimetry lab, table row 2: the time must be given, 0 to 20 minutes"},
      {"words", el([](Practical& p) { table(p).Rows[1][0] = "soon"; }),
       "calorimetry lab, table row 2: the time must be given, 0 to 20 minutes"},
      {"20.5 minutes", el([](Practical& p) { table(p).Rows[3][0] = "20.5"; }),
       "calorimetry lab, table row 4: the time must be given, 0 to 20 minutes"},
      {"20 minutes", el([](Practical& p) {
         table(p).Rows[3][0] = "20 min";
         // The reading at 20 minutes is no longer the 34.75 of the 10-minute row, so the row
         // expects nothing and the case tests the time limit alone.
         table(p).Expected[3] = reading(std::nullopt);
       }),
       ""},
      {"too hot", el([](Practical& p) {
         electrical(p).BlockG = 200;
         electrical(p).BlockC = 300;
         electrical(p).Volts = 15;
         electrical(p).Amps = 5;
         // The table shrinks to one row, so the four expected rows are dropped with the others.
         table(p).Expected.Reset();
         table(p).Rows = {{"20", ""}};
       }),
       Sprintf("calorimetry lab, table row 1: the block would be at %.0f °C, past the "
               "thermometer's safe range",
               scorching)},
      {"θ filled in before its wrong expected value", el([](Practical& p) {
         // Two faults in one row: the filled cell must be reported before the wrong expected
         // value.
         table(p).Rows[2][1] = "27";
         table(p).Expected[2] = reading(30);
       }),
       "calorimetry lab, table row 3: θ is the learner's reading, so its cell must be empty"},
      {"34.80 at 10 minutes", el([](Practical& p) { table(p).Expected[3] = reading(34.80); }),
       "calorimetry lab, table row 4: the bench gives 34.75 for θ, which the table would mark "
       "wrong"},
      {"0 minutes is the room", el([](Practical& p) { table(p).Expected[0] = reading(20.01); }),
       ""},
  };
  expectLabCases("calorimetry", cases);
}

TEST(CalorimetryLab, JSONWritesTheModeMemberItCarries) {
  const Practical p = labFixture("calorimetry");
  // Settings that are absent are left out of the text altogether and not written as null, so the
  // mixtures lab shows no ice or electrical key.
  EXPECT_EQ(ToJSON(Lab{.Kind = "calorimetry", .Calorimetry = p.Lab->Calorimetry}),
            R"({"kind":"calorimetry","calorimetry":{"mode":"mixtures","room_c":20,"water_c":4200,)"
            R"("copper_c":390,"mixtures":{"calorimeter_g":60,"block_g":100,"boil_c":100,)"
            R"("water_column":0,"theta1_column":1,"theta2_column":2}}})");
  Practical withIce = labFixture("calorimetry");
  iceLab(withIce);
  const Lab ice{.Kind = "calorimetry", .Calorimetry = withIce.Lab->Calorimetry};
  const std::string text = ToJSON(ice);
  EXPECT_EQ(text, R"({"kind":"calorimetry","calorimetry":{"mode":"ice","room_c":20,"water_c":4200,)"
                  R"("copper_c":390,"ice":{"calorimeter_g":60,"water_g":100,"warm_c":30,)"
                  R"("pieces_g":[10,10,10],"wet_g":0.5,"latent_j_per_kg":350000,"value_column":1,)"
                  R"("empty_row":0,"water_row":1,"final_row":2,"theta1_row":3,"theta2_row":4}}})");
  // Reading the text back must give an equal lab, so a member that was written but not read, or
  // the reverse, fails here.
  EXPECT_EQ(FromJSON<Lab>(text), ice);
  // Empty text and zeros are still written. Being absent is what drops a mode's settings, not
  // holding a default value.
  EXPECT_EQ(ToJSON(Lab{.Kind = "calorimetry", .Calorimetry = CalorimetryLab{}}),
            R"({"kind":"calorimetry","calorimetry":{"mode":"","room_c":0,"water_c":0,)"
            R"("copper_c":0}})");
}

}  // namespace
}  // namespace velkora::labs
