/*
 * Checks key making, the sealed byte layout, the refusal of altered or misplaced values, the
 * joining of associated data and the use of one key from several threads. Most cases go through
 * Seal and then Open, but one compares the format against direct OpenSSL calls, so that an error
 * made alike in both directions would still show. Keys come from a repeated fill byte where the
 * test needs no real randomness. Error texts are compared literally, so rewording them in the
 * implementation breaks these tests.
 */
#include "seal/key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "text/encoding.h"

namespace velkora::seal {
namespace {

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A key of 32 equal bytes: the same fill gives an interchangeable key, and different fills give
// keys that must refuse each other's values.
Key keyFrom(std::uint8_t fill) {
  const Bytes raw(kKeySize, fill);
  auto key = NewKey(raw);
  EXPECT_TRUE(key.has_value());
  return *key;
}

// The sizes 31 and 33 sit on either side of the one accepted length, and 0 covers an empty input.
TEST(NewKeyTest, OnlyThirtyTwoBytesMakeAKey) {
  struct Case {
    std::size_t size;
    std::string error;  // empty when the key is made
  };
  const Case cases[] = {
      {0, "seal: a key is 32 bytes, not 0"},
      {16, "seal: a key is 32 bytes, not 16"},
      {31, "seal: a key is 32 bytes, not 31"},
      {33, "seal: a key is 32 bytes, not 33"},
      {32, ""},
  };
  for (const auto& c : cases) {
    auto key = NewKey(Bytes(c.size, 7));
    if (c.error.empty()) {
      EXPECT_TRUE(key.has_value()) << c.size;
    } else {
      ASSERT_FALSE(key.has_value()) << c.size;
      EXPECT_EQ(key.error().Text(), c.error);
    }
  }
}

TEST(GenerateTest, GivesAFreshBase64KeyThatParses) {
  auto a = Generate();
  auto b = Generate();
  ASSERT_TRUE(a && b);
  // Base64 turns 32 bytes into 11 groups of four characters, the last one padded, which makes 44.
  EXPECT_EQ(a->size(), 44u);
  EXPECT_NE(*a, *b);
  auto raw = text::Base64Decode(*a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);

  // Two keys parsed from the same text open each other's values.
  auto k1 = ParseKey(*a);
  auto k2 = ParseKey(*a);
  ASSERT_TRUE(k1 && k2);
  auto opened = k2->Open("x", k1->Seal("x", bytesOf("secret")));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytesOf("secret"));
}

TEST(ParseKeyTest, RefusesBadTexts) {
  // This is valid base64, so decoding succeeds and the refusal comes from NewKey's length check.
  auto short16 = ParseKey(text::Base64Encode(std::string(16, 'k')));
  ASSERT_FALSE(short16);
  EXPECT_EQ(short16.error().Text(), "seal: a key is 32 bytes, not 16");

  // The text has the 44 characters of a real key, so it is the '*' characters and not the length
  // that make it fail.
  auto bad = ParseKey("not*base64*at*all*but*forty*four*chars*long=");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("seal: the key is not base64: "))
      << bad.error().Text();
  // The decoder's error stays reachable.
  EXPECT_FALSE(bad.error().Causes().empty());
}

TEST(SealTest, FormatOfASealedValue) {
  const Key key = keyFrom(1);
  // The smallest sealed value is pure overhead: 1 version byte, 12 nonce bytes and 16 tag bytes.
  const Bytes empty = key.Seal("t", Bytes{});
  ASSERT_EQ(empty.size(), 29u);
  EXPECT_EQ(empty[0], 0x01);
  auto opened = key.Open("t", empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const Bytes plain = bytesOf("hello, sealed world");
  const Bytes a = key.Seal("t", plain);
  const Bytes b = key.Seal("t", plain);
  EXPECT_EQ(a.size(), plain.size() + 29);
  EXPECT_EQ(a[0], 0x01);
  // A fresh nonce each time: same bytes, same text, different sealed values.
  EXPECT_NE(Bytes(a.begin() + 1, a.begin() + 13), Bytes(b.begin() + 1, b.begin() + 13));
  EXPECT_NE(a, b);
  // The plaintext does not appear in the sealed form.
  EXPECT_EQ(std::search(a.begin(), a.end(), plain.begin(), plain.end()), a.end());
  for (const Bytes* s : {&a, &b}) {
    auto o = key.Open("t", *s);
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, plain);
  }
}

// The sealed form as any AES-256-GCM implementation reads it: byte 0 the
// version, bytes 1 to 12 the nonce, then ciphertext and tag, with the caller's
// text (and nothing else) as associated data. Values sealed by hand open too.
TEST(SealTest, SealedFormIsPlainAESGCM) {
  // The raw bytes are kept beside the Key because the OpenSSL calls below need them and Key does
  // not expose its own.
  const Bytes raw(kKeySize, 0x42);
  const Key key = *NewKey(raw);
  const std::string ad = AD("answers", "12", "body");
  const Bytes plain = bytesOf("the plain bytes of one cell");

  // One helper serves both directions. The null output pointer in the first update feeds the
  // associated data; the second update handles the text itself. EVP_CipherInit_ex can take the
  // nonce straight away because GCM's default length is 12 bytes.
  auto gcm = [&](bool encrypt, const std::uint8_t* nonce, const Bytes& in, std::uint8_t* tag,
                 Bytes& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    out.assign(in.size(), 0);
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, raw.data(), nonce,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const std::uint8_t*>(ad.data()),
                               static_cast<int>(ad.size())) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
    // Decryption needs the expected tag before the final call, which is where it is verified;
    // encryption can read the tag only after that call.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  };

  Bytes sealed = key.Seal(ad, plain);
  ASSERT_EQ(sealed.size(), plain.size() + 29);
  ASSERT_EQ(sealed[0], 0x01);
  // The ciphertext starts at 13, after the version byte and 12 nonce bytes, and stops before the
  // 16-byte tag.
  const Bytes body(sealed.begin() + 13, sealed.end() - 16);
  Bytes opened;
  ASSERT_TRUE(gcm(false, sealed.data() + 1, body, sealed.data() + sealed.size() - 16, opened));
  EXPECT_EQ(opened, plain);

  // A fixed nonce is fine for a value made by hand; Open has to take it from the sealed bytes.
  const std::uint8_t nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  Bytes ct;
  std::uint8_t tag[16];
  ASSERT_TRUE(gcm(true, nonce, plain, tag, ct));
  Bytes byHand(29 + ct.size());
  byHand[0] = 0x01;
  std::copy(nonce, nonce + 12, byHand.begin() + 1);
  std::copy(ct.begin(), ct.end(), byHand.begin() + 13);
  std::copy(tag, tag + 16, byHand.end() - 16);
  auto o = key.Open(ad, byHand);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(*o, plain);
}

TEST(SealTest, AbsentStaysAbsentAndEmptyStaysPresent) {
  const Key key = keyFrom(2);
  EXPECT_FALSE(key.Seal("t", OptBytes()).has_value());
  // Opening an absent value succeeds and yields nullopt, so the outer result and the inner
  // optional are checked separately.
  auto none = key.Open("t", OptBytes());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const OptBytes sealedEmpty = key.Seal("t", OptBytes(Bytes{}));
  ASSERT_TRUE(sealedEmpty.has_value());
  EXPECT_EQ(sealedEmpty->size(), 29u);
  auto empty = key.Open("t", sealedEmpty);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST(OpenTest, RefusesEverythingButTheRightKeyTextAndBytes) {
  const Key key = keyFrom(3);
  const Key other = keyFrom(4);
  const std::string ad = AD("cache", "a", "body");
  const Bytes sealed = key.Seal(ad, bytesOf("kept answer"));

  Bytes version2 = sealed;
  version2[0] = 0x02;
  // One byte below the 29-byte minimum, so the length check refuses it although its version byte
  // is right.
  const Bytes short28(sealed.begin(), sealed.begin() + 28);
  // A 29-byte value with the wrong version is refused before any deciphering.
  Bytes empty2 = key.Seal(ad, Bytes{});
  empty2[0] = 0x02;

  struct Case {
    const char* what;
    const Key* key;
    std::string ad;
    Bytes sealed;
  };
  // Each row changes one thing about a value that otherwise opens, and each must give the same
  // error, so a caller cannot tell the causes apart.
  const Case cases[] = {
      {"another key", &other, ad, sealed},
      {"another place", &key, AD("cache", "b", "body"), sealed},
      {"no associated data", &key, "", sealed},
      {"version 0x02", &key, ad, version2},
      {"empty value, version 0x02", &key, ad, empty2},
      {"28 bytes", &key, ad, short28},
      {"nothing", &key, ad, Bytes{}},
      {"one byte more", &key, ad,
       [&] {
         Bytes b = sealed;
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    auto o = c.key->Open(c.ad, c.sealed);
    ASSERT_FALSE(o) << c.what;
    EXPECT_TRUE(o.error().Is(errUnreadable)) << c.what;
    EXPECT_EQ(o.error().Text(), "seal: unreadable with this key") << c.what;
  }
  // The right key, text and bytes do open.
  auto good = key.Open(ad, sealed);
  // Without this control, the rows above would also pass if Open refused everything.
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, bytesOf("kept answer"));
}

TEST(OpenTest, EverySingleAlteredByteIsRefused) {
  const Key key = keyFrom(5);
  const Bytes sealed = key.Seal("cell", bytesOf("abc"));
  // 3 plain bytes plus 29 make 32: version at 0, nonce at 1 to 12, ciphertext at 13 to 15, tag at
  // 16 to 31. Flipping the lowest and the highest bit of each byte gives 64 altered values.
  ASSERT_EQ(sealed.size(), 32u);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes altered = sealed;
      altered[i] ^= flip;
      auto o = key.Open("cell", altered);
      ASSERT_FALSE(o) << "byte " << i;
      EXPECT_TRUE(o.error().Is(errUnreadable));
    }
  }
}

TEST(ADTest, JoinsWithOneZeroByte) {
  // The literal is split after the first \0 because "\07" would be read as a single octal escape.
  // The length is passed since a plain C string would end at the first zero byte: 15 + 1 + 1 + 1 +
  // 4 = 22.
  EXPECT_EQ(AD("pending_revokes", "7", "body"), std::string("pending_revokes\0"
                                                            "7\0body",
                                                            22));
  EXPECT_EQ(AD("only"), "only");
  EXPECT_EQ(AD(), "");
  // Two empty texts still leave their separator, which keeps them distinct from no texts.
  EXPECT_EQ(AD("", ""), std::string(1, '\0'));
  const std::vector<std::string> parts = {"a", "b"};
  EXPECT_EQ(AD(std::span<const std::string>(parts)), std::string("a\0b", 3));
  // The join keeps places apart that plain concatenation would not.
  EXPECT_NE(AD("ab", "c"), AD("a", "bc"));
}

TEST(KeyTest, OneKeyServesManyThreads) {
  const Key key = keyFrom(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock, and they are read after
  // the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string ad = AD("thread", std::to_string(t));
      for (int i = 0; i < 200; ++i) {
        const Bytes plain(static_cast<std::size_t>(i), static_cast<std::uint8_t>(t));
        // The plaintext length follows i, so each thread covers 0, the empty value, up to 199
        // bytes.
        auto o = key.Open(ad, key.Seal(ad, plain));
        if (!o || *o != plain) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace velkora::seal
