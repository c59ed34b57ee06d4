// Sealed values: a Key (AES-256-GCM) that seals a value to the place it is
// kept, named by an associated-data text, so that it opens only there.
//
// Sealed form of n plain bytes (n + 29 bytes): the version byte 0x01, a fresh
// 12-byte nonce, the ciphertext and the 16-byte tag. The associated data is
// authenticated but not stored.
//
// Absent and empty stay apart: std::nullopt (a NULL cell) seals to std::nullopt
// and opens to std::nullopt; an empty, present value seals to 29 bytes and
// opens to an empty, present value.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkora::seal {

using Bytes = std::vector<std::uint8_t>;
// A value that may be absent (std::nullopt) or present and possibly empty.
using OptBytes = std::optional<Bytes>;

// The one error of a value or sealed file that does not open: "seal:
// unreadable with this key". Test for it with Is.
extern const Error errUnreadable;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint8_t kVersion = 0x01;
// Bytes a sealed value has beyond its plaintext: version, nonce and tag.
inline constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

namespace detail {
struct KeyState;
class Cipher;
}  // namespace detail

class Writer;
class File;

// An AES-256-GCM key. Copies are cheap and share the one immutable key, so a
// Key can be handed to any number of threads; each call uses a cipher context
// of its own. The key bytes are wiped when the last copy goes.
class Key {
 public:
  // Seals `plain` for the place named by `ad` (see AD). Never fails: without
  // randomness for the nonce the process stops.
  Bytes Seal(std::string_view ad, std::span<const std::uint8_t> plain) const;
  Bytes Seal(std::string_view ad, const Bytes& plain) const {
    return Seal(ad, std::span<const std::uint8_t>(plain));
  }
  // std::nullopt stays std::nullopt.
  OptBytes Seal(std::string_view ad, const OptBytes& plain) const;

  // Opens a sealed value; errUnreadable for another key, another `ad`, an
  // altered or cut value or an unknown version.
  Result<Bytes> Open(std::string_view ad, std::span<const std::uint8_t> sealed) const;
  Result<Bytes> Open(std::string_view ad, const Bytes& sealed) const {
    return Open(ad, std::span<const std::uint8_t>(sealed));
  }
  // std::nullopt gives std::nullopt and no error.
  Result<OptBytes> Open(std::string_view ad, const OptBytes& sealed) const;

  // Sealed files, bound to `name` (see file.h): a new file, the continuation
  // of a partial one, a file open for reading at random, and the whole-file
  // operations.
  Result<Writer> Create(const std::string& path, std::string_view name) const;
  Result<Writer> Resume(const std::string& path, std::string_view name) const;
  Result<File> OpenFile(const std::string& path, std::string_view name) const;
  Result<void> WriteFile(const std::string& path, std::string_view name,
                         std::span<const std::uint8_t> data) const;
  Result<Bytes> ReadFile(const std::string& path, std::string_view name) const;
  // Seals a plain file where it lies. When `stop` is asked to stop part way,
  // the plain file stays as it was and the error is ErrCanceled.
  Result<void> SealFileInPlace(const std::string& path, std::string_view name,
                               std::stop_token stop = {}) const;

 private:
  friend Result<Key> NewKey(std::span<const std::uint8_t> bytes);
  friend class detail::Cipher;
  explicit Key(std::shared_ptr<const detail::KeyState> state) : s_(std::move(state)) {}

  std::shared_ptr<const detail::KeyState> s_;
};

// A Key from exactly 32 bytes; any other length gives "seal: a key is 32
// bytes, not N".
Result<Key> NewKey(std::span<const std::uint8_t> bytes);

// A new key's text form: 32 random bytes in standard base64 (44 characters).
Result<std::string> Generate();

// A Key from its text form; a text that is not base64 gives "seal: the key is
// not base64: ..." and one of another length NewKey's error.
Result<Key> ParseKey(std::string_view text);

// The associated-data text of a place: the texts joined with one zero byte
// between each two. AD({"pending_revokes", "7", "body"}).
std::string AD(std::initializer_list<std::string_view> texts);
std::string AD(std::span<const std::string> texts);
template <class... T>
requires(std::convertible_to<const T&, std::string_view>&&...) std::string AD(const T&... texts) {
  return AD({std::string_view(texts)...});
}

}  // namespace velkora::seal
