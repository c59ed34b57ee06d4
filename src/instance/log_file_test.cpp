/*
 * Checks what openLog does with whatever it finds at the log's name, and what the resulting logger
 * writes. Each test opens a logger on a temporary folder, with an ordinary file in place of the
 * error stream, then compares that file with "app.log". Both receive the same records, so the
 * error stream's text often serves as the expected content of the log. Declare the ErrStream
 * before the logger, as here, so that its descriptor is still open when the logger is destroyed.
 */
#include "instance/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "instance/test_support.h"
#include "text/timefmt.h"

namespace velkora::instance {
namespace {

using testing::TempDir;

// Gives an empty string when the file cannot be opened, so a missing file and an empty one look
// alike to the caller.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::size_t size, char fill) {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// Stands in for the error stream: a file that the logger appends to.
class ErrStream {
 public:
  // O_APPEND puts each write at the end of the file, as the log's own descriptor does.
  explicit ErrStream(const TempDir& dir) : path_(dir.Path() + "/stderr") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~ErrStream() { ::close(fd_); }
  int Fd() const { return fd_; }
  std::string Text() const { return readAll(path_); }

 private:
  std::string path_;
  int fd_;
};

TEST(OpenLogTest, RotatesOnlyPastTwoMebibytes) {
  struct Case {
    std::string label;
    std::int64_t size;  // of the app.log found at start; -1: none
    bool older;         // an app.log.1 is there already
    bool rotates;
  };
  // The comparison is strict: 2097152 bytes stay in place, while 2097153 are moved aside.
  const std::vector<Case> cases = {
      {"none", -1, false, false},
      {"small", 100, true, false},
      {"exactly", kLogRotateBytes, true, false},
      {"onemore", kLogRotateBytes + 1, false, true},
      {"onemorereplaces", kLogRotateBytes + 1, true, true},
      {"three", 3 * 1024 * 1024, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ErrStream err(dir);
    const std::string log = dir.Path() + "/app.log";
    const std::string older = log + ".1";
    // With -1 no file is made, so the lstat in openLog fails and the move is skipped.
    if (c.size >= 0) writeFile(log, static_cast<std::size_t>(c.size), 'a');
    if (c.older) writeFile(older, 10, 'o');

    auto logger = openLog(dir.Path(), err.Fd(), std::make_shared<FakeClock>());
    logger->Info("started");
    // Taken from the error stream, this is the exact text that the log must have gained.
    const std::string record = err.Text();
    ASSERT_NE(record.find("msg=started"), std::string::npos);

    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(older), static_cast<std::uintmax_t>(c.size));
      // The old copy is filled with 'o' and the log with 'a', so any 'o' left here would mean that
      // rename had not replaced the file.
      EXPECT_EQ(readAll(older).find('o'), std::string::npos) << "the older copy is replaced";
      EXPECT_EQ(readAll(log), record);
    } else {
      const std::string kept = c.size > 0 ? std::string(static_cast<std::size_t>(c.size), 'a') : "";
      // Comparing inside EXPECT_TRUE keeps a failure from printing up to 2 MiB of filler.
      EXPECT_TRUE(readAll(log) == kept + record) << "the log is appended to";
      if (c.older) {
        EXPECT_EQ(readAll(older), std::string(10, 'o'));
      } else {
        EXPECT_FALSE(std::filesystem::exists(older));
      }
    }
    EXPECT_FALSE(std::filesystem::exists(log + ".2")) << "there is never a third file";
  }
}

TEST(OpenLogTest, NewLogIsPrivate) {
  TempDir dir;
  ErrStream err(dir);
  auto logger = openLog(dir.Path(), err.Fd(), std::make_shared<FakeClock>());
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() + "/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OpenLogTest, UnopenableLogStillReachesTheErrorStream) {
  TempDir dir;
  ErrStream err(dir);
  // A directory cannot be opened for writing, so openLog builds the logger with the error stream
  // as its only sink.
  ASSERT_TRUE(std::filesystem::create_directory(dir.Path() + "/app.log"));
  auto logger = openLog(dir.Path(), err.Fd(), std::make_shared<FakeClock>());
  logger->Warn("could not check for WebView2", {{"err", Error("not found")}});
  EXPECT_NE(err.Text().find("level=WARN msg=\"could not check for WebView2\" err=\"not found\"\n"),
            std::string::npos)
      << err.Text();
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/app.log"));
}

// What stands at the log's name and is not a regular file of the folder is
// left alone: the start goes on at once, logging to the error stream only.
TEST(OpenLogTest, AFifoOrALinkAtTheLogsNameIsNotOpened) {
  TempDir elsewhere;
  const std::string target = elsewhere.Path() + "/target";
  writeFile(target, 5, 't');
  // With no reader, a non-blocking open of the FIFO for writing fails at once, and O_NOFOLLOW
  // makes the open of the link fail. Neither is a regular file to lstat, so neither is moved
  // aside.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> planted = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
  };
  for (const auto& [label, plant] : planted) {
    SCOPED_TRACE(label);
    TempDir dir;
    ErrStream err(dir);
    const std::string log = dir.Path() + "/app.log";
    plant(log);
    auto logger = openLog(dir.Path(), err.Fd(), std::make_shared<FakeClock>());
    logger->Info("the window keeps to the app's own pages");
    EXPECT_NE(err.Text().find("msg=\"the window keeps to the app's own pages\""), std::string::npos)
        << err.Text();
    // The link's target keeps its five bytes, so the record did not pass through the link.
    EXPECT_EQ(readAll(target), "ttttt");
  }
}

TEST(OpenLogTest, RecordForm) {
  TempDir dir;
  ErrStream err(dir);
  auto clock = std::make_shared<FakeClock>(1'767'225'600'123);
  auto logger = openLog(dir.Path(), err.Fd(), clock);
  // Debug is below the Info level that openLog sets, so this record is absent from the expected
  // text.
  logger->Debug("dropped");
  logger->Info("update check", {{"err", Error("feed: unreachable")}});
  logger->Warn("bundle unusable", {{"bundle", "1.2.3"}, {"err", Error("bad")}});
  // Formatting the same clock's time here keeps the expected text independent of the machine's
  // time zone.
  const std::string time = text::FormatLocalMillis(clock->NowNs());
  const std::string want =
      "time=" + time + " level=INFO msg=\"update check\" err=\"feed: unreachable\"\n" +
      "time=" + time + " level=WARN msg=\"bundle unusable\" bundle=1.2.3 err=bad\n";
  EXPECT_EQ(readAll(dir.Path() + "/app.log"), want);
  EXPECT_EQ(err.Text(), want);
}

TEST(OpenLogTest, ConcurrentRecordsStayWhole) {
  TempDir dir;
  ErrStream err(dir);
  auto logger = openLog(dir.Path(), err.Fd(), DefaultClock());
  constexpr int kThreads = 16;
  constexpr int kRecords = 1000;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so every record has
    // been logged before the files are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by copy because the loop goes on changing t while the
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          logger->Info("a record from a busy thread",
                       {{"thread", t}, {"n", i}, {"pad", std::string(100, 'p')}});
        }
      });
    }
  }
  const std::string file = readAll(dir.Path() + "/app.log");
  EXPECT_EQ(err.Text(), file)
      << "the file and the error stream get the same records in the same order";

  // Holds the number expected next from each thread: after n=0 and n=1 from thread 3, next[3] is
  // 2, so a lost, repeated or swapped record shows up as a mismatch.
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(file);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int t = -1;
    int n = -1;
    // The search skips the time, which differs between records; the text from here on has a fixed
    // form.
    const std::size_t at = line.find(" level=INFO msg=\"a record from a busy thread\" thread=");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_TRUE(line.starts_with("time="));
    ASSERT_EQ(std::sscanf(line.c_str() + at,
                          " level=INFO msg=\"a record from a busy thread\" thread=%d n=%d", &t, &n),
              2)
        << line;
    // The padding is the last field, so finding it whole at the end shows that the line was
    // neither cut short nor mixed with another.
    ASSERT_TRUE(line.ends_with(" pad=" + std::string(100, 'p'))) << line;
    // The range is checked before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[t]++) << "records of one thread keep their order";
  }
  EXPECT_EQ(count, kThreads * kRecords);
  // getline also accepts a last line that lacks its newline, so the ending needs its own check.
  EXPECT_TRUE(file.ends_with('\n'));
}

}  // namespace
}  // namespace velkora::instance
