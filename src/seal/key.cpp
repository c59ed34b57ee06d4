/*
 * Builds keys from raw bytes or base64 text and uses them to seal and open values with
 * AES-256-GCM. Seal writes version, nonce, ciphertext and tag into one buffer, and Open slices its
 * input at the same offsets, so the two must change together. A value that does not open is
 * reported as errUnreadable whatever the cause, while a failure during sealing ends the process.
 * The optional overloads add only the absent case to the span ones.
 */
#include "seal/key.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "seal/cipher.h"
#include "text/encoding.h"

namespace velkora::seal {

namespace detail {
bool CipherAvailable();
}

const Error errUnreadable("seal: unreadable with this key");

namespace {

[[noreturn]] void noRandomness(const Error& err) {
  std::fprintf(stderr, "seal: no randomness: %s\n", err.Text().c_str());
  std::fflush(stderr);
  std::abort();
}

std::span<const std::uint8_t> adBytes(std::string_view ad) {
  return {reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size()};
}

}  // namespace

Result<Key> NewKey(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeySize) {
    return Fail(Errorf("seal: a key is %d bytes, not %d", kKeySize, bytes.size()));
  }
  if (!detail::CipherAvailable()) return Fail(detail::OpenSSLError("seal: no AES-256-GCM cipher"));
  auto state = std::make_shared<detail::KeyState>();
  std::copy(bytes.begin(), bytes.end(), state->bytes.begin());
  return Key(std::move(state));
}

Result<std::string> Generate() {
  detail::KeyState raw;  // wiped when it goes
  if (auto ok = detail::Random(raw.bytes); !ok) return Fail(ok.error());
  return text::Base64Encode(std::span<const std::uint8_t>(raw.bytes));
}

Result<Key> ParseKey(std::string_view text) {
  auto bytes = text::Base64Decode(text);
  if (!bytes) return Fail(Errorf("seal: the key is not base64: %w", bytes.error()));
  auto key = NewKey(*bytes);
  // The decoded bytes are wiped even when NewKey refused them; an accepted Key already holds its
  // own copy.
  if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

Bytes Key::Seal(std::string_view ad, std::span<const std::uint8_t> plain) const {
  // One allocation: version and nonce go first and the cipher writes after them.
  Bytes out(plain.size() + kOverhead);
  out[0] = kVersion;
  const std::span<std::uint8_t, kNonceSize> nonce(out.data() + 1, kNonceSize);
  // Reusing a nonce under one key breaks GCM's secrecy and its authentication, so there is no
  // fallback here.
  if (auto ok = detail::Random(nonce); !ok) noRandomness(ok.error());
  std::uint8_t* body = out.data() + 1 + kNonceSize;
  // With 19 plain bytes the nonce takes bytes 1 to 12, the ciphertext 13 to 31 and the tag 32 to
  // 47, 48 in total.
  const std::span<std::uint8_t, kTagSize> tag(body + plain.size(), kTagSize);
  detail::Cipher cipher;
  if (!cipher.Seal(*this, nonce, adBytes(ad), {}, plain, body, tag)) {
    // AES-GCM with a valid key and fresh context has no way to fail but a
    // broken library; sealing must never hand back an unsealed value.
    std::fprintf(stderr, "seal: the cipher failed: %s\n", detail::OpenSSLError("").c_str());
    std::abort();
  }
  return out;
}

OptBytes Key::Seal(std::string_view ad, const OptBytes& plain) const {
  if (!plain) return std::nullopt;
  return Seal(ad, std::span<const std::uint8_t>(*plain));
}

Result<Bytes> Key::Open(std::string_view ad, std::span<const std::uint8_t> sealed) const {
  // The size test comes first because it guards sealed[0] and keeps the subtraction below from
  // wrapping. Exactly 29 bytes pass and give n = 0.
  if (sealed.size() < kOverhead || sealed[0] != kVersion) return Fail(errUnreadable);
  const std::size_t n = sealed.size() - kOverhead;
  const std::span<const std::uint8_t, kNonceSize> nonce(sealed.data() + 1, kNonceSize);
  const auto body = sealed.subspan(1 + kNonceSize, n);
  const std::span<const std::uint8_t, kTagSize> tag(sealed.data() + 1 + kNonceSize + n, kTagSize);
  Bytes plain(n);
  detail::Cipher cipher;
  // On failure the buffer is dropped here, so unauthenticated plaintext does not reach the caller.
  if (!cipher.Open(*this, nonce, adBytes(ad), {}, body, plain.data(), tag))
    return Fail(errUnreadable);
  return plain;
}

Result<OptBytes> Key::Open(std::string_view ad, const OptBytes& sealed) const {
  if (!sealed) return OptBytes();
  auto plain = Open(ad, std::span<const std::uint8_t>(*sealed));
  if (!plain) return Fail(plain.error());
  return OptBytes(std::move(*plain));
}

std::string AD(std::initializer_list<std::string_view> texts) {
  // Without the zero case, size() - 1 would wrap for an empty list. Texts of 15, 1 and 4 bytes
  // reserve 2 + 20 = 22.
  std::size_t size = texts.size() == 0 ? 0 : texts.size() - 1;
  for (auto t : texts) size += t.size();
  std::string out;
  out.reserve(size);
  bool first = true;
  for (auto t : texts) {
    if (!first) out.push_back('\0');
    out.append(t);
    first = false;
  }
  return out;
}

std::string AD(std::span<const std::string> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out.append(texts[i]);
  }
  return out;
}

}  // namespace velkora::seal
