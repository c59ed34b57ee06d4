/*
 * Checks the cutting of names on a table of suggestions, and the search for a free name on files
 * really created in a temporary folder.
 */
#include "platform/download_name.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing.h"

namespace velkora::platform::detail {
namespace {

TEST(DownloadName, KeepsOnlyTheBaseNameOfTheSuggestion) {
  struct Case {
    std::string suggested, base;
  } cases[] = {
      {"x.csv", "x.csv"},
      {"../../x.csv", "x.csv"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"a/b/", "download"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"report 2024.pdf", "report 2024.pdf"},
  };
  // Both separators count on every platform, and a trailing one, as in "a/b/", leaves an empty
  // base that falls back to "download".
  for (const auto& c : cases) EXPECT_EQ(DownloadBaseName(c.suggested), c.base) << c.suggested;
}

TEST(DownloadName, NeverNamesAFileThatIsThere) {
  testing::TempDir dir;
  EXPECT_EQ(FreeDownloadPath(dir.Path(), "x.csv"), dir.Path() + "/x.csv");
  // Creating the name just returned makes the next call move on: x.csv, then x (1).csv, then x
  // (2).csv.
  std::ofstream(dir.Path() + "/x.csv") << "1";
  EXPECT_EQ(FreeDownloadPath(dir.Path(), "x.csv"), dir.Path() + "/x (1).csv");
  std::ofstream(dir.Path() + "/x (1).csv") << "2";
  EXPECT_EQ(FreeDownloadPath(dir.Path(), "x.csv"), dir.Path() + "/x (2).csv");
  std::ofstream(dir.Path() + "/notes") << "3";
  EXPECT_EQ(FreeDownloadPath(dir.Path(), "notes"), dir.Path() + "/notes (1)");
  std::ofstream(dir.Path() + "/.hidden") << "4";
  EXPECT_EQ(FreeDownloadPath(dir.Path(), ".hidden"), dir.Path() + "/.hidden (1)");
}

}  // namespace
}  // namespace velkora::platform::detail
