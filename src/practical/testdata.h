// Test helper: reads a fixture from the package's testdata folder (the
// PRACTICAL_TESTDATA environment variable names it when tests run from elsewhere).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velkora::practical {

inline std::string readTestdata(const std::string& name) {
  const char* dir = std::getenv("PRACTICAL_TESTDATA");
  std::ifstream in(std::string(dir ? dir : "testdata") + "/" + name);
  EXPECT_TRUE(in) << "cannot open " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velkora::practical
