/*
 * Validates a paper chromatography lab and works out how long its solvent front takes to climb.
 * The checks run from the general to the particular: paper, wick and solvent first, then dyes,
 * then lanes, then the table and its spots. Later checks index into lists that earlier ones have
 * proved sound, so the order has to be kept. The first fault found is returned as a message for
 * whoever wrote the lab, with dyes, lanes and rows counted from 1.
 */
#include "labs/chromatography.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "base/utf8.h"
#include "labs/kit.h"
#include "practical/numbers.h"

namespace velkora::labs {

using namespace practical;

namespace {

constexpr std::size_t kFewestDyes = 1, kMostDyes = 8;
constexpr std::size_t kFewestLanes = 2, kMostLanes = 8;
constexpr std::size_t kMostInLane = 6;
constexpr std::size_t kName = 60;
constexpr std::size_t kLabel = 16;
// Two dyes whose R_f differ by less run into one spot.
constexpr double kApart = 0.08;

// Counts characters and not bytes, after trimming, so a name of accented letters gets the full
// limit and one made of spaces counts as missing.
bool trimmedLength(std::string_view text, std::size_t limit) {
  const std::size_t n = utf8::Count(utf8::Trim(text));
  return n >= 1 && n <= limit;
}

// Tests an index from the settings, which is signed and may be negative. The casts to std::size_t
// further down rely on this having passed.
bool inside(std::int64_t i, std::size_t n) {
  return i >= 0 && static_cast<std::uint64_t>(i) < n;
}

Result<void> validateDyes(const ChromatographyLab& s) {
  if (s.Dyes.size() < kFewestDyes || s.Dyes.size() > kMostDyes) {
    return Fail(Error("a chromatography lab has 1 to 8 dyes"));
  }
  for (std::size_t i = 0; i < s.Dyes.size(); ++i) {
    const ChromatographyDye& dye = s.Dyes[i];
    const std::size_t n = i + 1;
    // One flag covers a missing, an overlong and a repeated name, since all three share a message.
    // Names are compared trimmed with the earlier dyes, so two that differ in outer spaces are the
    // same name.
    bool own = trimmedLength(dye.Name, kName);
    for (std::size_t j = 0; own && j < i; ++j) {
      own = utf8::Trim(s.Dyes[j].Name) != utf8::Trim(dye.Name);
    }
    if (!own) {
      return Fail(Errorf(
          "chromatography lab, dye %d: every dye has a name of its own, up to 60 characters", n));
    }
    if (!dyeColours().contains(dye.Colour)) {
      return Fail(Errorf(
          "chromatography lab, dye %d: its colour must be yellow, orange, red, pink, purple, "
          "blue, green, brown or black",
          n));
    }
    if (!between(dye.Rf, 0.05, 0.95)) {
      return Fail(Errorf("chromatography lab, dye %d: its R_f must be 0.05 to 0.95", n));
    }
  }
  return Ok();
}

Result<void> validateLanes(const ChromatographyLab& s) {
  if (s.Lanes.size() < kFewestLanes || s.Lanes.size() > kMostLanes) {
    return Fail(
        Error("a chromatography lab has 2 to 8 lanes: a mixture beside what it is compared with"));
  }
  for (std::size_t k = 0; k < s.Lanes.size(); ++k) {
    const ChromatographyLane& lane = s.Lanes[k];
    const std::size_t n = k + 1;
    bool own = trimmedLength(lane.Label, kLabel);
    for (std::size_t j = 0; own && j < k; ++j) {
      own = utf8::Trim(s.Lanes[j].Label) != utf8::Trim(lane.Label);
    }
    if (!own) {
      return Fail(Errorf(
          "chromatography lab, lane %d: every lane has a label of its own, up to 16 characters",
          n));
    }
    if (lane.Dyes.empty() || lane.Dyes.size() > kMostInLane) {
      return Fail(Errorf("chromatography lab, lane %d holds 1 to 6 dyes", n));
    }
    // The range test comes first for each index, and the pair loop below uses these indexes
    // without testing them again. The upper limit in the message cannot wrap below zero, as
    // validateDyes has already refused an empty list.
    for (std::size_t i = 0; i < lane.Dyes.size(); ++i) {
      bool ok = inside(lane.Dyes[i], s.Dyes.size());
      for (std::size_t j = 0; ok && j < i; ++j) ok = lane.Dyes[j] != lane.Dyes[i];
      if (!ok) {
        return Fail(Errorf(
            "chromatography lab, lane %d: its dyes must be different dyes of the lab (0 to %d)", n,
            s.Dyes.size() - 1));
      }
    }
    // Each pair once, taken in the lane's order with the later dye of the
    // lab second. The difference of two R_f values lands a float's width
    // either side of 0.08 (0.58 − 0.50 is 0.07999999999999996), so the limit
    // gets the slack: only a gap truly under 0.08 merges.
    for (std::int64_t a : lane.Dyes) {
      for (std::int64_t b : lane.Dyes) {
        if (b <= a) continue;
        const ChromatographyDye& da = s.Dyes[static_cast<std::size_t>(a)];
        const ChromatographyDye& db = s.Dyes[static_cast<std::size_t>(b)];
        // Dyes at 0.50 and 0.58 may share a lane, while 0.50 and 0.57 may not. Dyes closer than
        // this are still allowed in the lab as long as no lane holds both.
        if (!noLess(std::abs(da.Rf - db.Rf), kApart)) {
          return Fail(
              Errorf("chromatography lab, lane %d: %s and %s would run into one spot (R_f %.2f "
                     "and %.2f)",
                     n, da.Name, db.Name, da.Rf, db.Rf));
        }
      }
    }
  }
  return Ok();
}

}  // namespace

// The transparent comparison lets the set be searched with any string type without building a
// std::string. Colours match exactly, so Red is not accepted.
const std::set<std::string, std::less<>>& dyeColours() {
  static const std::set<std::string, std::less<>> colours = {
      "yellow", "orange", "red", "pink", "purple", "blue", "green", "brown", "black",
  };
  return colours;
}

// The time grows with the square of the climb: 20 cm paper climbs 18 cm, and at 5 cm² per minute
// that takes 324 ÷ 5 = 64.8 minutes. WickCm2PerMin must not be zero, which validate checks before
// it calls this.
double ChromatographyMinutes(const ChromatographyLab& s) {
  const double climb = s.PaperCm - 1 - 1;
  return climb * climb / s.WickCm2PerMin;
}

Result<void> validate(const ChromatographyLab& s, const ObservationTable* table) {
  if (!between(s.PaperCm, 8, 30) || !between(s.BaseLineCm, 1.5, 3)) {
    return Fail(
        Error("a chromatography lab's paper must be 8 to 30 cm tall, its base line 1.5 to 3 cm "
              "from the bottom"));
  }
  if (!between(s.WickCm2PerMin, 1, 20)) {
    return Fail(Error("a chromatography lab's wick_cm2_per_min must be 1 to 20"));
  }
  if (!trimmedLength(s.Solvent, kName)) {
    return Fail(Error("a chromatography lab names its solvent, in up to 60 characters"));
  }
  // The separate ranges do not settle the time: 8 cm paper at 20 cm² per minute is done in 1.8
  // minutes, and 30 cm at 1 would need 784. The combination is therefore checked too.
  const double minutes = ChromatographyMinutes(s);
  if (!noLess(minutes, 5) || !noMore(minutes, 90)) {
    return Fail(
        Errorf("a chromatography lab's front would take %.0f minutes to near the top; a run "
               "should take 5 to 90",
               minutes));
  }
  if (auto r = validateDyes(s); !r) return r;
  if (auto r = validateLanes(s); !r) return r;

  const std::int64_t columns[] = {s.DistanceColumn, s.SolventColumn, s.RfColumn};
  // Has to succeed before the table is dereferenced below, since the pointer passed in may be
  // null.
  if (auto r = labColumns("a chromatography lab", table, columns); !r) return r;
  if (!numberColumns(*table, columns)) {
    return Fail(Error("a chromatography lab's distance, solvent and R_f columns hold numbers"));
  }
  // Spots and rows are matched by position, so the counts must be equal for the loop to use one
  // index for both.
  if (s.Spots.size() != table->Rows.size()) {
    return Fail(Errorf(
        "a chromatography lab has a spot for each row of the table: it has %d, the table has %d "
        "rows",
        s.Spots.size(), table->Rows.size()));
  }
  for (std::size_t i = 0; i < s.Spots.size(); ++i) {
    const ChromatographySpot& spot = s.Spots[i];
    const std::size_t r = i + 1;
    const auto row = static_cast<std::int64_t>(i);
    if (!inside(spot.Lane, s.Lanes.size())) {
      return Fail(
          Errorf("chromatography lab, table row %d: there is no lane %d", r, spot.Lane + 1));
    }
    const ChromatographyLane& lane = s.Lanes[static_cast<std::size_t>(spot.Lane)];
    // Looking the dye up in its lane also settles its range: the lane's dyes were all checked
    // against the lab's, so a spot's dye found here can index s.Dyes below.
    bool held = false;
    for (std::int64_t d : lane.Dyes) held = held || d == spot.Dye;
    if (!held) {
      return Fail(
          Errorf("chromatography lab, table row %d: lane %s has no such dye", r, lane.Label));
    }
    // A spot is a lane and a dye together. The same dye may have a row in several lanes, which is
    // how a mixture is compared with a known dye.
    for (std::size_t j = 0; j < i; ++j) {
      if (s.Spots[j].Lane == spot.Lane && s.Spots[j].Dye == spot.Dye) {
        return Fail(Errorf("chromatography lab, table row %d repeats a spot", r));
      }
    }
    for (std::int64_t c : columns) {
      if (!learnerEmpty(*table, row, c)) {
        return Fail(Errorf(
            "chromatography lab, table row %d: the distances and R_f are the learner's, so their "
            "cells must be empty",
            r));
      }
    }
    for (std::int64_t c : {s.DistanceColumn, s.SolventColumn}) {
      if (labExpected(*table, row, c)) {
        return Fail(Errorf(
            "chromatography lab, table row %d: a distance depends on when the paper comes out, so "
            "the table cannot expect one; mark R_f",
            r));
      }
    }
    // The dye's own R_f is the answer for its spot in whichever lane it runs, and unlike the
    // distances it does not depend on when the paper comes out.
    const double rf = s.Dyes[static_cast<std::size_t>(spot.Dye)].Rf;
    if (!expectedNumberAgrees(*table, row, s.RfColumn, rf)) {
      return Fail(Errorf(
          "chromatography lab, table row %d: the spot's R_f is %.2f, which the table would mark "
          "wrong",
          r, rf));
    }
  }
  return Ok();
}

}  // namespace velkora::labs
