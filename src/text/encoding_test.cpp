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

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(HexEncode(bytes), "00abff10");
  EXPECT_EQ(*HexDecode("00ABff10"), bytes);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace velkora::text
