/*
 * Exercises the folder lock from inside one process and against helper processes that claim the
 * same folder. A helper prints "held" only after its claim has succeeded, so reading that line
 * orders the two processes before the test makes its own claim. The later tests go through Start
 * and count the calls of the hand-over function, which runs only when the claim ends in
 * ErrRunning. Each test works in its own temporary folder, so no lock carries over between them.
 */
#include "instance/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "instance/test_support.h"

namespace velkora::instance {
namespace {

using testing::Child;
using testing::TempDir;

TEST(ClaimTest, SecondClaimInTheSameProcessIsRefused) {
  TempDir dir;
  auto first = Claim(dir.Path());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());

  auto second = Claim(dir.Path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrRunning));
  EXPECT_EQ(second.error().Text(), "instance: another copy of the app is running");

  // Release sets the descriptor to -1 before closing it, so the second call returns at once and
  // cannot close a number that has been reused since.
  ASSERT_TRUE(first->Release());
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(first->Release()) << "a second release does nothing";
  auto again = Claim(dir.Path());
  EXPECT_TRUE(again) << "released locks can be claimed again";
}

TEST(ClaimTest, LockFileIsPrivateAndStays) {
  TempDir dir;
  const std::string path = dir.Path() + "/instance.lock";
  {
    auto lock = Claim(dir.Path());
    ASSERT_TRUE(lock) << lock.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The lock went out of scope above; its destructor closes the descriptor but does not unlink the
  // file.
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file is never deleted";
  EXPECT_EQ(std::filesystem::file_size(path), 0u) << "nothing is written into it";
  Lock none;
  EXPECT_TRUE(none.Release());
}

TEST(ClaimTest, MissingFolderIsAnOpenFailure) {
  TempDir dir;
  const std::string missing = dir.Path() + "/gone";
  auto lock = Claim(missing);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(ErrRunning));
  // O_CREAT makes the file but not its folder, so open fails with ENOENT before any locking is
  // tried.
  EXPECT_EQ(lock.error().Text(), "open " + missing + "/instance.lock: no such file or directory");
}

TEST(ClaimTest, KilledHolderLeavesTheFileAndTheNextClaimSucceeds) {
  TempDir dir;
  Child holder({"hold-lock", dir.Path()});
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(holder.ReadLine(), "held");

  auto refused = Claim(dir.Path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRunning));

  holder.Kill();
  // Waiting comes before the next claim because the kernel drops the lock only when the dying
  // process's descriptor is closed.
  const int status = holder.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/instance.lock"));
  auto lock = Claim(dir.Path());
  EXPECT_TRUE(lock) << lock.error().Text();
}

TEST(ClaimTest, OfLaunchesAtOnceExactlyOneHoldsTheLock) {
  TempDir dir;
  std::vector<std::unique_ptr<Child>> launches;
  // All launches are started before any output is read, so their claims can overlap.
  for (int i = 0; i < 4; ++i) {
    launches.push_back(std::make_unique<Child>(std::vector<std::string>{"hold-lock", dir.Path()}));
  }
  int held = 0;
  int running = 0;
  for (auto& launch : launches) {
    const std::string said = launch->ReadLine();
    if (said == "held") {
      ++held;
      // The winner stays in pause() and never exits by itself, so waiting for it here would hang.
      // It also keeps the lock while the others try.
      continue;
    }
    EXPECT_EQ(said, "instance: another copy of the app is running");
    const int status = launch->Wait();
    // The helper exits with 3 for ErrRunning and with 1 for any other claim failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    ++running;
  }
  EXPECT_EQ(held, 1);
  EXPECT_EQ(running, 3);
}

// A program started while the lock is held (an installer) must not keep it
// after this process lets it go.
TEST(ClaimTest, ProgramsStartedByTheHolderDoNotKeepTheLock) {
  TempDir dir;
  TempDir other;
  auto lock = Claim(dir.Path());
  ASSERT_TRUE(lock) << lock.error().Text();
  // The helper claims a different folder, so the only way it could hold this one is through an
  // inherited descriptor. Its "held" shows that it is running before the release.
  Child started({"hold-lock", other.Path()});
  ASSERT_EQ(started.ReadLine(), "held");
  ASSERT_TRUE(lock->Release());
  auto again = Claim(dir.Path());
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(StartTest, FirstCopyHoldsTheLock) {
  TempDir dir;
  int handOvers = 0;
  auto started = Start(dir.Path(), [&]() -> Result<void> {
    ++handOvers;
    return Ok();
  });
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(started->First);
  EXPECT_TRUE(started->lock.Held());
  EXPECT_EQ(handOvers, 0);
}

TEST(StartTest, SecondCopyHandsOver) {
  TempDir dir;
  Child holder({"hold-lock", dir.Path()});
  ASSERT_EQ(holder.ReadLine(), "held");

  int handOvers = 0;
  auto started = Start(dir.Path(), [&]() -> Result<void> {
    ++handOvers;
    return Ok();
  });
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_FALSE(started->First);
  EXPECT_FALSE(started->lock.Held());
  EXPECT_EQ(handOvers, 1);

  const Error failed("hand-over: broken");
  // The holder is still alive, so Start reaches the hand-over again and returns that function's
  // error as its own.
  auto broken = Start(dir.Path(), [&]() -> Result<void> { return Fail(failed); });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(failed));
}

TEST(StartTest, OtherFailuresDoNotHandOver) {
  TempDir dir;
  int handOvers = 0;
  // The missing folder makes open fail, which is not ErrRunning, so Start returns before the
  // hand-over.
  auto started = Start(dir.Path() + "/gone", [&]() -> Result<void> {
    ++handOvers;
    return Ok();
  });
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().Is(ErrRunning));
  EXPECT_EQ(handOvers, 0);
}

}  // namespace
}  // namespace velkora::instance
