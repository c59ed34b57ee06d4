// The virtual lab bench that a practical may carry. Its settings (one member
// per lab kind) and its guide are held as compact JSON text for now, so that
// a kept practical reads and writes back whole, in the lab's member order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::practical {

// The lab kinds, in the order their settings members are written.
inline constexpr std::array<std::string_view, 27> kLabKinds = {
    "pendulum",       "ohm",          "titration",          "food_tests",     "osmosis",
    "graph_paper",    "hooke",        "refraction",         "moments",        "rates",
    "salts",          "electrolysis", "microscope",         "photosynthesis", "enzymes",
    "chromatography", "lens",         "spring_oscillation", "calorimetry",    "concave_mirror",
    "slide_wire",     "prism",        "resonance_tube",     "induction",      "photoelectric",
    "gm_counter",     "construction"};

struct Lab {
  std::string Kind{};
  std::string Title{};
  std::string Intro{};
  // The settings of each kind by its index in kLabKinds: a JSON object's
  // compact text, or absent.
  std::array<std::optional<std::string>, kLabKinds.size()> Settings{};
  // The guide's compact JSON object, or absent.
  std::optional<std::string> Guide{};
  bool operator==(const Lab&) const = default;
};

}  // namespace velkora::practical
