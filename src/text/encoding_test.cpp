#include "text/encoding.h"

#include <gtest/gtest.h>

namespace velkora::text {
namespace {

std::string str(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST(Base64, RoundTrip) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(str(*back), c.plain);
  }
}

TEST(Base64, Refusals) {
  const char* bad[] = {
      "Zg",      // missing padding
      "Zm8",     // missing padding
      "-_8=",    // URL alphabet
      "Zm9v\n",  // white space
      "Zg=a",    // data after padding
      "Z===",    // too much padding
      "Zh==",    // stray bits after the last digit
      "Zm9=",    // stray bits
      "Zm 9v",  "====",
  };
  for (const char* b : bad) EXPECT_FALSE(Base64Decode(b)) << b;
}

TEST(Base64URL, Decodes) {
  struct Case {
    std::string encoded, plain;
  };
  const Case cases[] = {{"", ""},
                        {"Zg", "f"},
                        {"Zm8", "fo"},
                        {"Zm9v", "foo"},
                        {"Zm9vYg", "foob"},
                        {"-_8", "\xfb\xff"},
                        {"eyJleHAiOjF9", "{\"exp\":1}"}};
  for (const auto& c : cases) {
    auto got = Base64URLDecode(c.encoded);
    ASSERT_TRUE(got) << c.encoded;
    EXPECT_EQ(str(*got), c.plain) << c.encoded;
  }
}

TEST(Base64URL, Refusals) {
  const char* bad[] = {
      "Zg==",   // padding
      "Zm8=",   // padding
      "+/8",    // standard alphabet
      "Z",      // a lone digit
      "Zm9vY",  // a lone digit after whole groups
      "Zh",     // stray bits after the last digit
      "Zm9",    // stray bits
      "Zm 9v",  // white space
      "Zm9v\n",
  };
  for (const char* b : bad) EXPECT_FALSE(Base64URLDecode(b)) << b;
}

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(HexEncode(bytes), "00abff10");
  EXPECT_EQ(*HexDecode("00ABff10"), bytes);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace velkora::text
