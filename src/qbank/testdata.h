// Test helper: the question bank's marking fixtures (QBANK_TESTDATA names
// their folder) and practicals read from JSON that must read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "practical/practical.h"

namespace velkora::qbank {

inline std::string readFixture(const std::string& name) {
  const char* dir = std::getenv("QBANK_TESTDATA");
  std::ifstream in(std::string(dir ? dir : "testdata") + "/" + name);
  EXPECT_TRUE(in) << "cannot open " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline practical::Practical practicalOf(std::string_view text) {
  auto p = practical::FromJSON<practical::Practical>(text);
  EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().Text());
  return p ? *p : practical::Practical{};
}

}  // namespace velkora::qbank
