// Resumable downloads of one address into one file, plain (optionally checked
// against a SHA-256 digest) or sealed with a key. While a download is under
// way its bytes live in "<destination>.part" and what it needs to go on lives
// in "<destination>.part.json"; the destination appears only when complete.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "seal/key.h"

namespace velkora::fetch {

// An answer whose status a download cannot use. It travels as the typed
// detail of an Error (err.As<StatusError>()), also through wrapping, so that
// callers can tell a server's refusal from a lost line.
struct StatusError {
  std::string URL;  // the address as requested
  int Status = 0;

  // "download <address>: 404 Not Found"
  std::string Text() const;
  Error AsError() const;
};

// The finished bytes of a plain download differ from the digest it was given.
extern const Error ErrChecksum;

// The downloader: a plain value that callers fill in. Copies share the client.
struct Getter {
  // Sends the requests; the process's shared client.
  http::Client Client;
  // Called with each request after it is built and before it is sent (it may add headers).
  std::function<void(http::OutgoingRequest&)> OnRequest;
  // Called after every write of body bytes, with the bytes of the file so far
  // (a resumed download counts from what it held) and the whole size (0 when unknown).
  std::function<void(std::int64_t done, std::int64_t total)> OnProgress;
  // The form of an address that the resume record keeps and compares, so that
  // addresses that differ only in, say, an access token share one record.
  // Unset: the address itself.
  std::function<std::string(const std::string& address)> Identity;

  // Downloads `address` into the plain file `destination`, resuming what an
  // earlier call left. A non-empty `sha256` (hexadecimal, either case) must
  // match the finished bytes, or both files of the download are removed and
  // the call fails with ErrChecksum.
  Result<void> ToFile(const Context& ctx, const std::string& address,
                      const std::string& destination, std::string_view sha256 = {}) const;

  // Downloads `address` into a sealed file made with `key`, every record bound
  // to `name`, resuming at the last whole record that an earlier call left.
  Result<void> ToSealedFile(const Context& ctx, const std::string& address,
                            const std::string& destination, const seal::Key& key,
                            std::string_view name) const;

 private:
  Result<void> get(const Context& ctx, const std::string& address, const std::string& destination,
                   std::string_view sha256, const seal::Key* key, std::string_view name) const;
};

}  // namespace velkora::fetch
