#include "base/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velkora {
namespace {

TEST(Utf8, CountsCodePointsAndInvalidBytes) {
  EXPECT_EQ(utf8::Count(""), 0u);
  EXPECT_EQ(utf8::Count("abc"), 3u);
  EXPECT_EQ(utf8::Count("\xc2\xb0"
                        "C"),
            2u);
  EXPECT_EQ(utf8::Count("\xf0\x9f\x98\x80"), 1u);
  EXPECT_EQ(utf8::Count("\xff\xfe"), 2u);
  EXPECT_EQ(utf8::Count("\xe2\x82"), 2u) << "a cut sequence counts byte by byte";
  EXPECT_EQ(utf8::Count("\xed\xa0\x80"), 3u) << "an encoded surrogate is invalid";
  EXPECT_EQ(utf8::Count("\xc0\xaf"), 2u) << "an overlong form is invalid";
}

TEST(Utf8, WhiteSpaceIsExactlyTheList) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces)
    EXPECT_TRUE(utf8::IsSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  const char32_t others[] = {0x00, 0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x200C, 'a', 0x2060};
  for (char32_t cp : others)
    EXPECT_FALSE(utf8::IsSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(Utf8, Trim) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is no space
      {"\t\n\v\f\r", ""},
      {"", ""},
      {"\xc2\x85mid\xe1\x9a\x80", "mid"},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::Trim(c.in), c.want);
}

TEST(Utf8, LowerAndFold) {
  EXPECT_EQ(utf8::Lower("ABC \xc3\x89t\xc3\xa9 \xce\xa3"), "abc \xc3\xa9t\xc3\xa9 \xcf\x83");
  EXPECT_EQ(utf8::Lower("\xc4\xb0"), "i") << "the simple mapping of U+0130 is one letter";
  EXPECT_EQ(utf8::Lower("a\xffZ"), "a\xffz");
  EXPECT_TRUE(utf8::EqualFold("Video_ID", "video_id"));
  EXPECT_TRUE(utf8::EqualFold("STRASSE", "strasse"));
  EXPECT_FALSE(utf8::EqualFold("video_id", "video_idx"));
  EXPECT_TRUE(utf8::EqualFold("\xce\xa3", "\xcf\x82")) << "capital sigma folds with final sigma";
}

// Lower case as ICU gives it one code point at a time, the invalid bytes
// kept: what the lowering must give, by whatever road it takes.
std::string lowerOneByOne(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t cp = utf8::Next(s, i);
    if (!utf8::ValidAt(s, start)) {
      out += s[start];
      continue;
    }
    utf8::Append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

TEST(Utf8, LowerIsTheSimpleMappingOfEveryCodePoint) {
  std::string all, want;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto low = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    ASSERT_EQ(utf8::ToLower(cp), low) << std::hex << static_cast<std::uint32_t>(cp);
    utf8::Append(all, cp);
    utf8::Append(want, low);
  }
  EXPECT_EQ(utf8::Lower(all), want);
}

TEST(Utf8, LowerOfTrickyTexts) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Stra\u00dfe", "stra\u00dfe"},                // ß has no one-letter lower case
      {"\u1e9e", "\u00df"},                          // capital sharp s, three bytes to two
      {"\u0130stanbul", "istanbul"},                 // dotted capital I, two bytes to one
      {"I\u0131", "i\u0131"},                        // dotless small i stays
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},  // no final sigma
      {"\u03c2", "\u03c2"},                          // a final sigma stays one
      {"E\u0301", "e\u0301"},                        // a combining acute stays
      {"\u00c9", "\u00e9"},                          // É precomposed
      {"\u023a", "\u2c65"},                          // two bytes to three
      {"\u212a", "k"},                               // the Kelvin sign
      {"\u2126", "\u03c9"},                          // the ohm sign
      {"\U00010400", "\U00010428"},                  // Deseret, four bytes
      {"\ufffdA", "\ufffda"},                        // the replacement character itself
      {"A\xc3", "a\xc3"},                            // a cut sequence at the end
      {"\xc3(\xc3", "\xc3(\xc3"},                    // a lead byte before ASCII
      {"\xe2\x82Z", "\xe2\x82z"},                    // a cut three-byte sequence
      {"\xc0\xafZ", "\xc0\xafz"},                    // an overlong form
      {"\xed\xa0\x80Z", "\xed\xa0\x80z"},            // a surrogate
      {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},      // beyond U+10FFFF
      {"\x80\xbf\u00c9\x80", "\x80\xbf\u00e9\x80"},  // stray continuation bytes
      {"\xc3\u00c9", "\xc3\u00e9"},                  // a lead byte before a sequence
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::Lower(c.in), c.want) << c.in;
    EXPECT_EQ(utf8::Lower(c.in), lowerOneByOne(c.in)) << c.in;
    std::string appended = "X\xc3";
    utf8::AppendLower(appended, c.in);
    EXPECT_EQ(appended, "X\xc3" + c.want) << "what is there already stays as it is";
  }
}

TEST(Utf8, UpperAndLetters) {
  EXPECT_EQ(utf8::Upper("abc \xc3\xa9t\xc3\xa9 \xcf\x83"), "ABC \xc3\x89T\xc3\x89 \xce\xa3");
  EXPECT_EQ(utf8::Upper("stra\xc3\x9f"
                        "e"),
            "STRA\xc3\x9f"
            "E")
      << "the simple mapping keeps sharp s";
  EXPECT_EQ(utf8::Upper("a\xffz"), "A\xffZ");
  struct Case {
    char32_t cp;
    bool letter;
  };
  for (const Case& c :
       {Case{U'a', true}, Case{U'Z', true}, Case{0x00E9, true}, Case{0x01C5, true},
        Case{0x02B0, true}, Case{0x4E2D, true}, Case{U'1', false}, Case{U'_', false},
        Case{0x0301, false}, Case{0x00D7, false}, Case{0x2160, false}}) {
    EXPECT_EQ(utf8::IsLetter(c.cp), c.letter) << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
}  // namespace velkora
