// Internal to package seal: the key bytes behind a Key and one AES-256-GCM
// cipher context, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "seal/key.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace velkora::seal::detail {

struct KeyState {
  KeyState() = default;
  KeyState(const KeyState&) = delete;
  KeyState& operator=(const KeyState&) = delete;
  ~KeyState();

  std::array<std::uint8_t, kKeySize> bytes{};
};

// The text of OpenSSL's last error, or `fallback` when it has none.
std::string OpenSSLError(std::string_view fallback);

// Fills `out` from the cryptographic random source.
Result<void> Random(std::span<std::uint8_t> out);

// One cipher context, made once and set up afresh for every value, so a File
// or a Writer seals and opens its records without allocating. Once keyed, it
// takes only the next nonce while the key and the direction stay the same:
// setting the cipher again would make OpenSSL rebuild (and reallocate) its
// state for every record.
class Cipher {
 public:
  Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher();

  // Enciphers `plain` into `out` (same length; may be the same memory) and
  // writes the tag. The associated data is `ad` followed by `ad2`. False when
  // the cipher fails.
  bool Seal(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
            std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ad2,
            std::span<const std::uint8_t> plain, std::uint8_t* out,
            std::span<std::uint8_t, kTagSize> tag);

  // Deciphers `sealed` into `out` (same length) and checks the tag. False when
  // the value does not authenticate; `out` is then wiped.
  bool Open(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
            std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ad2,
            std::span<const std::uint8_t> sealed, std::uint8_t* out,
            std::span<const std::uint8_t, kTagSize> tag);

 private:
  // Sets the context up for one value under `key` and `nonce`.
  bool init(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce, bool encrypt);

  EVP_CIPHER_CTX* ctx_;
  // The key the context holds, kept alive so that it is never taken for
  // another key at the same address; null when the context is not keyed.
  std::shared_ptr<const KeyState> keyed_;
  bool encrypting_ = false;
};

}  // namespace velkora::seal::detail
