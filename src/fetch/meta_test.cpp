/*
 * Checks the record's JSON form, its storage on disk, the Content-Range parser and the file digest
 * against fixed expectations. The decoder and the parser run through tables whose failure messages
 * show the offending input, while the storage and digest tests work on real files in a temporary
 * folder of their own.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fetch/meta.h"
#include "fetch/sha256.h"
#include "support/nginx.h"

namespace velkora::fetch {
namespace {

using testsupport::TempDir;

TEST(Meta, EncodesCompactInFieldOrder) {
  // The quotes belong to the ETag value, so they must come out escaped in the JSON and survive the
  // round trip.
  meta m{"https://h/v/1.ts", "\"abc\"", "Tue, 15 Dec 2026 07:00:00 GMT", 1234};
  EXPECT_EQ(encodeMeta(m),
            R"({"url":"https://h/v/1.ts","etag":"\"abc\"","last_modified":"Tue, 15 Dec 2026 )"
            R"(07:00:00 GMT","total":1234})");
  EXPECT_EQ(decodeMeta(encodeMeta(m)), m);
}

// Lenient about keys, strict about types: a repeated key takes its last value ("a" then "b" gives
// "b"), yet a total written as "7" or 1.5 rejects the whole record.
TEST(Meta, DecodesLeniently) {
  struct Case {
    const char* text;
    std::optional<meta> want;
  } cases[] = {
      {R"({"URL":"u","ETag":"e","Last_Modified":"l","TOTAL":7})", meta{"u", "e", "l", 7}},
      {R"({"url":"u","extra":[1,2],"total":0})", meta{"u", "", "", 0}},
      {R"({"url":"a","url":"b"})", meta{"b", "", "", 0}},
      {R"({"url":"u","etag":null})", meta{"u", "", "", 0}},
      {R"({})", meta{}},
      {R"({"url":5})", std::nullopt},
      {R"({"url":"u","total":"7"})", std::nullopt},
      {R"({"url":"u","total":1.5})", std::nullopt},
      {R"(["url"])", std::nullopt},
      {R"({"url":"u")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeMeta(c.text), c.want) << c.text;
  }
}

TEST(Meta, WritesPrivateFileAndReplacesIt) {
  TempDir dir;
  std::string path = dir / "v.part.json";
  ASSERT_TRUE(writeMeta(path, meta{"u1", "e", "", 3}));
  // The second record clears the ETag and total that the first one set, so leftovers of the old
  // content would show up in the comparison.
  ASSERT_TRUE(writeMeta(path, meta{"u2", "", "l", 0}));
  EXPECT_EQ(readMeta(path), (meta{"u2", "", "l", 0}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the record is left beside it.
  int entries = 0;
  // The iterator also lists dot files, so a temporary file left behind would raise the count to 2.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  EXPECT_EQ(readMeta(dir / "missing.json"), std::nullopt);
  testsupport::WriteFile(dir / "bad.json", "not json");
  EXPECT_EQ(readMeta(dir / "bad.json"), std::nullopt);
}

TEST(Meta, ContentRangeIsStrict) {
  struct Case {
    const char* header;
    bool ok;
    // Rows that expect a refusal leave these at zero; they are compared only when `ok` is true.
    std::int64_t first = 0, last = 0, size = 0;
  } cases[] = {
      {"bytes 10-19/20", true, 10, 19, 20},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"bytes 65536-131071/*", true, 65536, 131071, -1},
      {"bytes 10-19", false},
      {"bytes=10-19/20", false},
      {"Bytes 10-19/20", false},
      {"bytes  10-19/20", false},
      {"bytes 10-19/20 ", false},
      {" bytes 10-19/20", false},
      {"bytes -19/20", false},
      {"bytes 10-/20", false},
      {"bytes +10-19/20", false},
      {"bytes 10-19/abc", false},
      {"bytes */20", false},
      {"bytes 99999999999999999999-1/2", false},
      {"items 10-19/20", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = contentRange(c.header);
    // This has to be an ASSERT, because the lines below dereference `got` whenever a value is
    // expected.
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(got->first, c.first) << c.header;
      EXPECT_EQ(got->last, c.last) << c.header;
      EXPECT_EQ(got->size, c.size) << c.header;
    }
  }
}

TEST(FileSHA256, DigestsFilesInLowerCaseHex) {
  TempDir dir;
  testsupport::WriteFile(dir / "empty", "");
  testsupport::WriteFile(dir / "abc", "abc");
  EXPECT_EQ(FileSHA256(dir / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FileSHA256(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = FileSHA256(dir / "missing");
  ASSERT_FALSE(missing);
  // The error must name both the failed operation and the path.
  EXPECT_NE(missing.error().Text().find("open " + (dir / "missing")), std::string::npos)
      << missing.error().Text();
  EXPECT_FALSE(FileSHA256(dir.Path()));  // a folder cannot be read as bytes
}

}  // namespace
}  // namespace velkora::fetch
