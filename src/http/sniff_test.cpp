/*
 * Checks DetectContentType against a table of short bodies, one per signature or edge case, and
 * then checks the 512-byte limit by itself. SniffTable runs once for each row of kCases, and the
 * generator at the instantiation turns the row's name into the test's name. The two tests after it
 * build bodies just around the limit, where one byte more changes the answer.
 */
#include "http/sniff.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace velkora::http {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string, so that a body written with the s suffix keeps its zero bytes; from a plain
  // literal it would end at the first one.
  std::string data;
  std::string_view want;
};

class SniffTable : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTable, DetectsType) {
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().want) << GetParam().name;
}

// Some literals are split in two because a hex escape takes every hex digit after it: "\x10AIFF"
// would read the "A" as part of the number. In the "mp4" row the box size is 0x14 = 20, so the
// brand at offset 16 counts. In the next row it is 0x10 = 16, and "mp42" sits in the skipped word
// at 12. The row after claims 0x104 = 260 bytes but has 16, so its valid major brand is not
// reached. The last two fall to application/octet-stream because their zero bytes also fail the
// text rule.
const SniffCase kCases[] = {
    {"empty", "", "text/plain; charset=utf-8"},
    {"doctype", "<!DOCTYPE HTML><p>x", "text/html; charset=utf-8"},
    {"doctype lower case after blanks", " \t\r\n<!doctype html>", "text/html; charset=utf-8"},
    {"html tag", "<HtMl><body>", "text/html; charset=utf-8"},
    {"head", "<head>", "text/html; charset=utf-8"},
    {"script", "<script>x</script>", "text/html; charset=utf-8"},
    {"iframe", "<iframe ", "text/html; charset=utf-8"},
    {"h1", "<h1>", "text/html; charset=utf-8"},
    {"div", "<div>", "text/html; charset=utf-8"},
    {"font", "<font>", "text/html; charset=utf-8"},
    {"table", "<table>", "text/html; charset=utf-8"},
    {"a", "<a href=x>", "text/html; charset=utf-8"},
    {"style", "<style>", "text/html; charset=utf-8"},
    {"title", "<title>", "text/html; charset=utf-8"},
    {"b", "<b>", "text/html; charset=utf-8"},
    {"body", "<body>", "text/html; charset=utf-8"},
    {"br", "<br>", "text/html; charset=utf-8"},
    {"p", "<p>", "text/html; charset=utf-8"},
    {"comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"tag without its ending byte", "<p", "text/plain; charset=utf-8"},
    {"tag followed by another letter", "<pre>", "text/plain; charset=utf-8"},
    {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.7", "application/pdf"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFFxy", "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFExy", "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFxy", "text/plain; charset=utf-8"},
    {"icon", "\x00\x00\x01\x00rest"s, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00rest"s, "image/x-icon"},
    {"bmp", "BMxxxx", "image/bmp"},
    {"gif87", "GIF87a...", "image/gif"},
    {"gif89", "GIF89a...", "image/gif"},
    {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"aiff",
     "FORM\x00\x00\x00\x10"
     "AIFF"s,
     "audio/aiff"},
    {"mp3", "ID3\x03", "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
    {"avi",
     "RIFF\x00\x00\x00\x00"
     "AVI LIST"s,
     "video/avi"},
    {"wave", "RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"mp4",
     "\x00\x00\x00\x14"
     "ftypisom\x00\x00\x02\x00mp41"s,
     "video/mp4"},
    {"mp4 brand only in the skipped version word",
     "\x00\x00\x00\x10"
     "ftypisommp42"s,
     "application/octet-stream"},
    {"mp4 box longer than the data",
     "\x00\x00\x01\x04"
     "ftypmp42\x00\x00\x00\x00"s,
     "application/octet-stream"},
    {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
    {"eot", std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
    {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
    {"otf", "OTTO\x00"s, "font/otf"},
    {"ttc", "ttcf\x00"s, "font/collection"},
    {"woff", "wOFF\x00"s, "font/woff"},
    {"woff2", "wOF2\x00"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14"s, "application/zip"},
    {"rar 4", "Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"wasm",
     "\x00"
     "asm\x01\x00\x00\x00"s,
     "application/wasm"},
    {"plain text", "just words\n\tand a tab", "text/plain; charset=utf-8"},
    {"a control byte", "text\x01more", "application/octet-stream"},
    {"escape is allowed in text", "colour \x1B[0m", "text/plain; charset=utf-8"},
    {"form feed is allowed", "page\x0Cpage", "text/plain; charset=utf-8"},
    {"vertical tab is binary", "line\x0Bline", "application/octet-stream"},
};

// GoogleTest wants parameter names to be unique and made of letters, digits and underscores.
// "utf-8 bom" becomes "utf_8_bom", so two rows whose names differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Signatures, SniffTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SniffCase>& info) {
                           std::string n;
                           // The cast matters because std::isalnum is undefined for a negative
                           // char.
                           for (char c : std::string_view(info.param.name))
                             n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// Only the first 512 bytes count: a binary byte as the 512th decides, as the
// 513th it does not.
TEST(Sniff, OnlyTheFirst512BytesCount) {
  // 511 text bytes leave room for exactly one more inside the limit.
  std::string text(511, 'a');
  EXPECT_EQ(DetectContentType(text), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(text + '\x01'), "application/octet-stream");
  // The extra 'a' moves the control byte to index 512, the first one cut off.
  EXPECT_EQ(DetectContentType(text + 'a' + '\x01'), "text/plain; charset=utf-8");
  // Data over the limit is still judged by what remains: 512 binary bytes here.
  EXPECT_EQ(DetectContentType(std::string(513, '\x01')), "application/octet-stream");
}

// Leading blanks count toward the 512: a tag that starts after them is cut.
TEST(Sniff, BlanksBeforeATagCountTowardTheLimit) {
  std::string pad(506, ' ');
  // 506 blanks and the 6 bytes of "<html>" make 512, so the closing ">" is the last byte seen.
  EXPECT_EQ(DetectContentType(pad + "<html>"), "text/html; charset=utf-8");
  // One more blank pushes the ">" out. "<html" then lacks its ending byte, the HTML rule fails,
  // and the text rule takes it.
  EXPECT_EQ(DetectContentType(pad + " <html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace velkora::http
