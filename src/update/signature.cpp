/*
 * Checks detached Ed25519 signatures with OpenSSL. Verify has signatureBytes turn the text into
 * raw bytes, loads the raw public key, then verifies the data in one call. Each failure on that
 * path, a failed allocation included, comes out as ErrBadSignature, so callers have one error to
 * test for.
 */
#include "update/signature.h"

#include <openssl/evp.h>

#include <memory>

#include "text/encoding.h"

namespace velkora::update {

const Error ErrBadSignature("update: signature does not match the update key");

namespace {

// Trims the ends only; blanks inside the text are left to the base64 decoder. Text of nothing but
// blanks becomes empty and is then refused for not holding 64 bytes.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<std::vector<std::uint8_t>> signatureBytes(std::string_view signature) {
  auto raw = text::Base64Decode(trimSpace(signature));
  if (!raw || raw->size() != 64) return Fail(ErrBadSignature);
  return std::move(*raw);
}

Result<void> Verify(const config::PublicKey& key, std::string_view data,
                    std::string_view signature) {
  auto sig = signatureBytes(signature);
  if (!sig) return Fail(sig.error());
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return Fail(ErrBadSignature);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail(ErrBadSignature);
  // Ed25519 hashes internally: no digest is named, and the data goes in whole.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Fail(ErrBadSignature);
  }
  const int ok = EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // OpenSSL answers 0 for a mismatch and may answer a negative number for other errors, so only 1
  // counts; a plain truth test would accept the negatives.
  if (ok != 1) return Fail(ErrBadSignature);
  return Ok();
}

}  // namespace velkora::update
