/*
 * Checks range parsing with a table, and serving by handing ServeContent a body held in memory and
 * a Recorder that keeps the answer. The serving tests then read status, headers and body back from
 * the Recorder. The body in memory also logs where each read began and how much room it had, and
 * can break at a chosen position, so a test can judge how the body was read as well as what came
 * out.
 */
#include "http/content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "text/timefmt.h"

namespace velkora::http {
namespace {

// A body in memory that can be told to fail once reading passes a point.
class MemorySeeker final : public ReadSeeker {
 public:
  explicit MemorySeeker(std::string data) : data_(std::move(data)) {}
  // Logs the ask before the checks, so failed reads and reads at the end stand in `asked` too,
  // while `reads` counts just those that got past both.
  Result<size_t> Read(std::span<char> buf) override {
    asked.emplace_back(pos_, buf.size());
    if (pos_ >= failAt) return Fail("the body broke");
    const std::int64_t size = static_cast<std::int64_t>(data_.size());
    if (pos_ >= size) return size_t{0};
    std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - pos_);
    // Ends the read right at failAt, so the bytes before it are still given: from 131072 with
    // failAt 150000, a room of 65536 yields 18928 bytes and the next read fails.
    n = std::min(n, failAt - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    reads += 1;
    return static_cast<size_t>(n);
  }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    const std::int64_t base = whence == kSeekStart     ? 0
                              : whence == kSeekCurrent ? pos_
                                                       : static_cast<std::int64_t>(data_.size());
    if (base + offset < 0) return Fail("negative position");
    pos_ = base + offset;
    return pos_;
  }
  std::int64_t failAt = INT64_MAX;
  int reads = 0;
  std::vector<std::pair<std::int64_t, std::size_t>> asked;  // position and room of each read

 private:
  std::string data_;
  std::int64_t pos_ = 0;
};

TEST(ParseRange, Table) {
  using K = RangeAsk::Kind;
  struct Case {
    std::string header;
    std::int64_t size;
    K kind;
    std::vector<ByteRange> ranges;
  };
  // A suffix counts from the end: -100 of 1000 starts at 900, and -5000 is cut to the whole body.
  // A range past the end is dropped while another one overlaps; with none left the ask is
  // Unsatisfiable. A backward range or a number too big for 64 bits breaks the header as a whole,
  // which gives Whole.
  const std::vector<Case> cases = {
      {"", 1000, K::Whole, {}},
      {"bytes=0-99", 1000, K::Ranges, {{0, 100}}},
      {"bytes=-100", 1000, K::Ranges, {{900, 100}}},
      {"bytes=-5000", 1000, K::Ranges, {{0, 1000}}},
      {"bytes=100-", 1000, K::Ranges, {{100, 900}}},
      {"bytes=990-2000", 1000, K::Ranges, {{990, 10}}},
      {"bytes=0-0, 5-9", 1000, K::Ranges, {{0, 1}, {5, 5}}},
      {"BYTES=1-2", 1000, K::Ranges, {{1, 2}}},
      {"bytes=1000-", 1000, K::Unsatisfiable, {}},
      {"bytes=-0", 1000, K::Unsatisfiable, {}},
      {"bytes=0-5", 0, K::Unsatisfiable, {}},
      {"bytes=2000-3000, 5-9", 1000, K::Ranges, {{5, 5}}},
      {"items=0-5", 1000, K::Whole, {}},
      {"bytes=5-1", 1000, K::Whole, {}},
      {"bytes=x-1", 1000, K::Whole, {}},
      {"bytes=+1-2", 1000, K::Whole, {}},
      {"bytes=1", 1000, K::Whole, {}},
      {"bytes=,", 1000, K::Whole, {}},
      {"bytes=99999999999999999999-", 1000, K::Whole, {}},
  };
  for (const auto& c : cases) {
    RangeAsk got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

Request get(std::string method = "GET") {
  auto r = NewRequest(method, "/f");
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(ServeContent, SniffsOnlyWithoutATypeAndSeeksBack) {
  MemorySeeker body("<html><body>hello</body></html>");
  Request r = get();
  Recorder rec;
  ServeContent(rec, r, 0, body);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
  // The full text must come out, so the bytes read for sniffing have to be read again after a seek
  // back.
  EXPECT_EQ(rec.Body(), "<html><body>hello</body></html>");
  EXPECT_FALSE(rec.ResultHeader().Has("Last-Modified"));

  MemorySeeker typed("<html></html>");
  Recorder rec2;
  rec2.Header().Set("Content-Type", "video/mp2t");
  ServeContent(rec2, r, 0, typed);
  EXPECT_EQ(rec2.ResultHeader().Get("Content-Type"), "video/mp2t");
  EXPECT_EQ(rec2.Body(), "<html></html>");
}

TEST(ServeContent, ReadsKeepToWholeBlocksAfterTheFirst) {
  std::string data;
  // Running numbers rather than one repeated letter, so a range served from the wrong position
  // shows up as different text.
  for (int i = 0; data.size() < 500000; ++i) data += std::to_string(i) + ",";
  constexpr std::int64_t kBlock = 64 << 10;
  for (const char* range : {"bytes=100000-399999", "bytes=5-9,70000-300000", ""}) {
    MemorySeeker body(data);
    Request r = get();
    if (*range != 0) r.header.Set("Range", range);
    Recorder rec;
    rec.Header().Set("Content-Type", "text/plain");
    ServeContent(rec, r, 0, body);
    ASSERT_EQ(rec.Code(), *range == 0 ? 200 : 206) << range;
    if (std::string_view(range) == "bytes=100000-399999") {
      EXPECT_EQ(rec.Body(), data.substr(100000, 300000));
    }
    // No read crosses a block's edge: a range's first read goes up to one,
    // and the others start on one.
    ASSERT_FALSE(body.asked.empty());
    for (const auto& [at, room] : body.asked) {
      // The offset within the block plus the room may reach the edge but not pass it. Position
      // 100000 lies 34464 into its block, so a read there may ask for at most 31072 bytes, and the
      // next one starts at 131072.
      EXPECT_LE(at % kBlock + static_cast<std::int64_t>(room), kBlock) << range << " at " << at;
    }
  }
}

TEST(ServeContent, ABodyFailingMidwayEndsTheAnswerEarly) {
  std::string data(300000, 'a');
  MemorySeeker body(data);
  body.failAt = 150000;
  Request r = get();
  Recorder rec;
  rec.Header().Set("Content-Type", "video/mp2t");
  ServeContent(rec, r, 0, body);
  EXPECT_EQ(rec.Code(), 200);
  // The headers went out before the body broke, so they still announce the full length while
  // 150000 bytes arrive.
  EXPECT_EQ(rec.ResultHeader().Get("Content-Length"), "300000");
  EXPECT_EQ(rec.Body().size(), 150000u);
}

TEST(ServeContent, ConditionsAgainstTheModificationTime) {
  // HTTP dates carry whole seconds, so `at` cannot hold this half second. The comparison has to
  // leave the fraction out, or a client sending `at` back would get 200 instead of 304.
  const std::int64_t mod =
      1'700'000'000LL * 1'000'000'000LL + 500'000'000;  // a fraction of a second
  const std::string at = text::FormatHTTPDate(mod);
  const std::string before = text::FormatHTTPDate(mod - 10'000'000'000LL);
  struct Case {
    std::string name, value;
    int code;
  };
  const std::vector<Case> cases = {
      {"If-Modified-Since", at, 304},
      {"If-Modified-Since", before, 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", before, 412},
      {"If-Unmodified-Since", at, 200},
      // Dates past 2262, where nanoseconds end, are still later than the file.
      {"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT", 304},
      {"If-Unmodified-Since", "Fri, 31 Dec 9999 23:59:59 GMT", 200},
  };
  for (const auto& c : cases) {
    MemorySeeker body("0123456789");
    Request r = get();
    r.header.Set(c.name, c.value);
    Recorder rec;
    rec.Header().Set("Content-Type", "video/mp4");
    ServeContent(rec, r, mod, body);
    EXPECT_EQ(rec.Code(), c.code) << c.name << ": " << c.value;
    EXPECT_EQ(rec.ResultHeader().Get("Last-Modified"), at);
    if (c.code != 200) {
      EXPECT_EQ(rec.Body(), "") << c.name;
    }
    if (c.code == 304) {
      EXPECT_FALSE(rec.ResultHeader().Has("Content-Type"));
    }
  }
}

}  // namespace
}  // namespace velkora::http
