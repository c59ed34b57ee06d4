/*
 * Runs FolderMarks against a real temporary folder, since its rules rest on how the system treats
 * links, pipes and modes. Each test gets a fixture with its own root, and the sign-in folder under
 * it is left for the first Make to create. The tests follow a file from making to removal, then
 * put other things in its place, then put a plain file where the folder belongs.
 */
#include "auth/marks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace velkora::auth {
namespace {

namespace fs = std::filesystem;

class MarksTest : public ::testing::Test {
 protected:
  // Members are initialized in the order declared: dir needs root, and marks needs dir.
  std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "velkora-marks-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  std::string dir = root + "/signins";
  FolderMarks marks{dir};

  ~MarksTest() override {
    // The error_code form reports a failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string id() {
    auto made = NewSignInID();
    EXPECT_TRUE(made);
    return made.value_or("");
  }
};

TEST_F(MarksTest, AFileLastsFromItsMakingToItsRemoval) {
  const std::string a = id(), b = id();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  auto none = marks.All();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty()) << "a missing folder holds no sign-in";
  EXPECT_FALSE(*marks.Has(a));

  ASSERT_TRUE(marks.Make(a));
  ASSERT_TRUE(marks.Make(a)) << "making it again is no error";
  ASSERT_TRUE(marks.Make(b));
  EXPECT_TRUE(*marks.Has(a));
  auto all = marks.All();
  ASSERT_TRUE(all);
  // readdir promises no order, so both lists are sorted before they are compared.
  std::sort(all->begin(), all->end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*all, want);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/" + a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(marks.Remove(a));
  ASSERT_TRUE(marks.Remove(a)) << "a missing file is no error";
  EXPECT_FALSE(*marks.Has(a));
  EXPECT_TRUE(*marks.Has(b));
}

TEST_F(MarksTest, OnlyPlainFilesNamedLikeAnIDCount) {
  const std::string a = id(), linked = id(), piped = id();
  ASSERT_TRUE(marks.Make(a));
  // What else lies in the folder is no sign-in, whatever it is called.
  std::ofstream(dir + "/notes.txt") << "x";
  ASSERT_EQ(::symlink((dir + "/" + a).c_str(), (dir + "/" + linked).c_str()), 0);
  // Nobody reads this pipe, so a blocking open for writing would hang the test; Make's
  // non-blocking one fails instead.
  ASSERT_EQ(::mkfifo((dir + "/" + piped).c_str(), 0600), 0);
  auto all = marks.All();
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(*all, std::vector<std::string>{a});
  EXPECT_FALSE(*marks.Has(linked));
  EXPECT_FALSE(*marks.Has(piped));
  // A link or a pipe in its place is never taken for the file.
  EXPECT_FALSE(marks.Make(linked));
  EXPECT_FALSE(marks.Make(piped));

  // Names from outside never reach outside the folder.
  for (const char* bad : {"../escape", "", "ABCDEF0123456789ABCDEF0123456789", "x"}) {
    // "../escape", "" and "x" fail on length; the upper-case one has the right 32 characters and
    // fails on its letters.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(marks.Make(bad));
    EXPECT_FALSE(*marks.Has(bad));
    // Remove succeeds here because a name that is no id has no file to remove.
    EXPECT_TRUE(marks.Remove(bad));
  }
  EXPECT_FALSE(fs::exists(root + "/escape"));
}

TEST_F(MarksTest, AFolderThatIsNoFolderIsAnError) {
  // mkdir then answers EEXIST and lstat finds a plain file, so Make fails. opendir fails with
  // ENOTDIR, which All does not take for a missing folder.
  std::ofstream(dir) << "not a folder";
  EXPECT_FALSE(marks.Make(id()));
  EXPECT_FALSE(marks.All());
}

}  // namespace
}  // namespace velkora::auth
