/*
 * Tests signature checking and version comparison against fixed tables. Good signatures come from
 * Sign, which runs the openssl tool with the development key, so Verify is measured against a
 * signer outside this program. The broken inputs are then derived from a good one by small
 * changes, and each has to end in the same error.
 */
#include <gtest/gtest.h>

#include "text/encoding.h"
#include "update/signature.h"
#include "update/test_support.h"
#include "update/version.h"

namespace velkora::update {
namespace {

using testing::DevKey;
using testing::Sign;

TEST(Verify, TellsEveryBrokenSignatureFromAGoodOne) {
  const std::string feed = R"({"variant":"quenlo"})";
  const std::string good = Sign(feed);
  ASSERT_TRUE(Verify(DevKey(), feed, good));

  auto raw = *text::Base64Decode(good);
  config::PublicKey otherKey = DevKey();
  // One flipped bit is enough: whether or not the result is still a usable key, Verify has to
  // answer ErrBadSignature.
  otherKey[0] ^= 0x01;

  struct Case {
    std::string name;
    config::PublicKey key;
    std::string data;
    std::string sig;
    bool ok;
  };
  std::string changed = feed;
  // Turns the "v" of "variant" into "w", so the text keeps its length and only its content
  // differs. It has to happen before the table below copies the string.
  changed[2] ^= 0x01;
  std::vector<std::uint8_t> short63(raw.begin(), raw.end() - 1);
  // 64 bytes make 88 base64 characters ending in "==". Cutting two off leaves 86 without padding,
  // while the row of 88 asterisks has the right length but the wrong alphabet.
  const std::vector<Case> cases = {
      {"line feed after the signature", DevKey(), feed, good + "\n", true},
      {"blanks and CR LF around it", DevKey(), feed, "  " + good + "\r\n", true},
      {"one feed byte changed", DevKey(), changed, good, false},
      {"63 bytes", DevKey(), feed, text::Base64Encode(short63), false},
      {"another key", otherKey, feed, good, false},
      {"empty", DevKey(), feed, "", false},
      {"padding missing", DevKey(), feed, good.substr(0, good.size() - 2), false},
      {"not base64", DevKey(), feed, std::string(88, '*'), false},
  };
  for (const Case& c : cases) {
    auto got = Verify(c.key, c.data, c.sig);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrBadSignature)) << c.name;
      EXPECT_EQ(got.error().Text(), "update: signature does not match the update key") << c.name;
    }
  }
}

TEST(Verify, RefusesTheURLAlphabet) {
  // Find data whose signature's base64 holds '+' or '/', then write it with '-' and '_'.
  std::string data = "bundle";
  std::string sig = Sign(data);
  // Ed25519 gives the same signature for the same data each time, so the data has to grow to get
  // another one. The cap of 64 rounds keeps a broken signer from looping forever.
  for (int i = 0; sig.find_first_of("+/") == std::string::npos && i < 64; ++i) {
    data += "!";
    sig = Sign(data);
  }
  ASSERT_NE(sig.find_first_of("+/"), std::string::npos);
  // Shows that the signature is good before its alphabet is swapped, so the refusal below can only
  // come from the '-' and '_'.
  ASSERT_TRUE(Verify(DevKey(), data, sig));
  std::string url = sig;
  for (char& c : url) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  auto got = Verify(DevKey(), data, url);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrBadSignature));
}

TEST(Newer, ComparesVersionTexts) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  // Many pairs appear in both orders, as "not newer" alone could also mean equal: 1.2 and 1.2.0
  // are newer in neither direction. An unreadable text such as "1.2-beta" is never newer, yet any
  // readable version is newer than it.
  const std::vector<Case> cases = {
      {"v1.10", "1.9", true},
      {"1.9", "v1.10", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {" 2026.11.21.1801 ", "2026.11.21.1800", true},
      {"1.2-beta", "1.1", false},
      {"1.1", "1.2-beta", true},
      {"1..2", "1.0", false},
      {"1.0", "1..2", true},
      {"", "0", false},
      {"1", "", true},
      {"v", "0", false},
      {"vv1", "0", false},
      {"1.", "0", false},
      {"+1", "0", false},
      {"18446744073709551615", "18446744073709551614", true},
      {"18446744073709551616", "1", false},  // does not fit 64 bits: unreadable, no wrap-around
      {"1", "18446744073709551616", true},
      {"99999999999999999999", "0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace velkora::update
