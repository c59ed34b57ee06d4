// Test helper shared by every bench's tests: a small valid practical per lab
// kind lives in testdata/<kind>.json; a case reads it, changes one thing and
// expects the lab's exact sentence (or none).
//
//   const LabCase cases[] = {
//       {"force constant 4", [](Practical& p) { p.Lab->Hooke->K = 4; },
//        "a Hooke's law lab's force constant must be 5 to 200 N m⁻¹"},
//   };
//   expectLabCases("hooke", cases);
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "labs/lab.h"
#include "practical/practical.h"

namespace velkora::labs {

// The folder of the fixtures: LABS_TESTDATA when set, else the source folder
// the test binary was built from.
inline std::string labTestdataDir() {
  if (const char* dir = std::getenv("LABS_TESTDATA")) return dir;
#ifdef VELKORA_LABS_TESTDATA
  return VELKORA_LABS_TESTDATA;
#else
  return "testdata";
#endif
}

// The text of testdata/<name>.json.
inline std::string labFixtureText(std::string_view name) {
  const std::string path = labTestdataDir() + "/" + std::string(name) + ".json";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixture practical of a kind (or any fixture by its file name).
inline practical::Practical labFixture(std::string_view name) {
  auto p = practical::FromJSON<practical::Practical>(labFixtureText(name));
  EXPECT_TRUE(p) << name << ": " << (p ? "" : p.error().Text());
  return p ? std::move(*p) : practical::Practical{};
}

// The lab's sentence for a practical, or "" when it passes.
inline std::string labOutcome(const practical::Practical& p) {
  auto r = validate(p.Lab, p);
  return r ? std::string() : r.error().Text();
}

struct LabCase {
  const char* name;
  std::function<void(practical::Practical&)> change;
  std::string want;  // the exact sentence; "" for a lab that passes
};

// Reads the fixture afresh for each case, changes it, validates the lab.
inline void expectLabCases(std::string_view fixture, std::span<const LabCase> cases) {
  for (const LabCase& c : cases) {
    practical::Practical p = labFixture(fixture);
    if (c.change) c.change(p);
    EXPECT_EQ(labOutcome(p), c.want) << fixture << ": " << c.name;
  }
}

}  // namespace velkora::labs
