/*
 * Seals and opens single values with AES-256-GCM through OpenSSL's EVP interface. Seal and Open
 * share one path: init sets key, nonce and direction, the associated data goes in, then the text,
 * and the last step makes or checks the tag. keyed_ and encrypting_ carry over between calls so
 * that init can skip the key set-up; a failure clears keyed_ and forces a full one.
 */
#include "seal/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>

namespace velkora::seal::detail {

namespace {

// Fetched once: an implicit fetch on every set-up would cost a provider look-up
// per record.
const EVP_CIPHER* aesGCM() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c != nullptr ? c : EVP_aes_256_gcm();
  }();
  return cipher;
}

// EVP takes int lengths; longer inputs go in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// With a null output pointer GCM takes the input as associated data. Successive calls join up, so
// `ad` and `ad2` count as one run of bytes; all of it must go in before the text.
bool feedAD(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> ad, bool encrypt) {
  while (!ad.empty()) {
    const std::size_t n = std::min(ad.size(), kPiece);
    int len = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(n));
    if (ok != 1) return false;
    ad = ad.subspan(n);
  }
  return true;
}

bool feedData(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out,
              bool encrypt) {
  while (!in.empty()) {
    // At 1 GiB a piece, 2.5 GiB goes in as 1, 1 and 0.5 GiB, and each length fits an int.
    const std::size_t n = std::min(in.size(), kPiece);
    int len = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &len, in.data(), static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out, &len, in.data(), static_cast<int>(n));
    // GCM works as a stream, so each piece must give as many bytes as it took; `out` moves on by
    // that amount.
    if (ok != 1 || static_cast<std::size_t>(len) != n) return false;
    in = in.subspan(n);
    out += n;
  }
  return true;
}

}  // namespace

KeyState::~KeyState() {
  // A plain fill could be optimised away just before the memory is freed; OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::string OpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Empties the queue so that an old error is not taken for the cause of a later failure.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<void> Random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kPiece);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Fail(OpenSSLError("the random source failed"));
    }
    out = out.subspan(n);
  }
  return Ok();
}

bool CipherAvailable() {
  return aesGCM() != nullptr;
}

Cipher::Cipher() : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
}

Cipher::~Cipher() {
  EVP_CIPHER_CTX_free(ctx_);
}

bool Cipher::init(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce, bool encrypt) {
  const bool same = keyed_ == key.s_ && encrypting_ == encrypt;
  // A null cipher and key tell OpenSSL to keep those it has and take only the new nonce.
  const EVP_CIPHER* cipher = same ? nullptr : aesGCM();
  const unsigned char* k = same ? nullptr : key.s_->bytes.data();
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx_, cipher, k, nonce.data(), nullptr)
                         : EVP_DecryptInit_ex2(ctx_, cipher, k, nonce.data(), nullptr);
  if (ok != 1) {
    keyed_.reset();
    return false;
  }
  keyed_ = key.s_;
  encrypting_ = encrypt;
  return true;
}

bool Cipher::Seal(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                  std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ad2,
                  std::span<const std::uint8_t> plain, std::uint8_t* out,
                  std::span<std::uint8_t, kTagSize> tag) {
  bool ok = init(key, nonce, true) && feedAD(ctx_, ad, true) && feedAD(ctx_, ad2, true) &&
            feedData(ctx_, plain, out, true);
  int len = 0;
  // GCM has no padding, so the final call yields no bytes; the tag can be fetched only after it.
  ok = ok && EVP_EncryptFinal_ex(ctx_, out + plain.size(), &len) == 1 && len == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  if (!ok) {
    ERR_clear_error();
    keyed_.reset();  // set up in full next time
  }
  return ok;
}

bool Cipher::Open(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                  std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ad2,
                  std::span<const std::uint8_t> sealed, std::uint8_t* out,
                  std::span<const std::uint8_t, kTagSize> tag) {
  // The tag is only read by OpenSSL, whatever the signature says.
  void* tagp = const_cast<std::uint8_t*>(tag.data());
  // The tag must be set before the final call, which compares it. Until then `out` holds plaintext
  // that has not been authenticated.
  bool ok = init(key, nonce, false) && feedAD(ctx_, ad, false) && feedAD(ctx_, ad2, false) &&
            feedData(ctx_, sealed, out, false) &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tagp) == 1;
  int len = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx_, out + sealed.size(), &len) == 1 && len == 0;
  if (!ok) {
    ERR_clear_error();
    keyed_.reset();  // set up in full next time
    // Plaintext that did not authenticate must not linger.
    if (!sealed.empty()) OPENSSL_cleanse(out, sealed.size());
  }
  return ok;
}

}  // namespace velkora::seal::detail
