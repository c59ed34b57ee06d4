/*
 * Checks ValidName against a table of names, one for each way a name can be wrong and a few that
 * must pass.
 */
#include "webapp/tree.h"

#include <string>

#include <gtest/gtest.h>

namespace velkora::webapp {
namespace {

using namespace std::string_literals;

TEST(ValidName, AcceptsOnlyCleanedNamesInsideTheTree) {
  struct Case {
    std::string name;
    bool valid;
  };
  // "..x" passes because only a whole part of dots is refused. The s suffix keeps the NUL inside
  // "a\0b".
  const Case cases[] = {
      {"index.html", true},  {"assets/app.js", true},
      {"a/b/c.d", true},     {"..x", true},
      {"", false},           {"/index.html", false},
      {"../x", false},       {"assets/../x", false},
      {"assets/./x", false}, {".", false},
      {"..", false},         {"assets/", false},
      {"assets//x", false},  {"a\0b"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace velkora::webapp
