// Bodies that are pulled in pieces: the request body a handler reads and the
// answer body the client streams share one small reader interface, so that a
// body is held whole only when the caller asks for it, and then up to a limit.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"

namespace velkora::http {

// The error of a body that is longer than the limit its reader was given.
extern const Error ErrBodyTooLarge;

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills the front of `buf` with the next bytes and gives their count; 0
  // means the body has ended. An error means the rest cannot be had.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A reader over bytes held in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

// Reads until the body ends or `n` bytes are in hand, whichever comes first:
// callers that must tell "exactly the limit" from "more" ask for limit + 1.
// `expected` (the declared length, when known) sizes the result up front.
Result<std::string> ReadAtMost(Reader& r, size_t n, size_t expected = 0);

// The whole body, or ErrBodyTooLarge when it holds more than `limit` bytes.
Result<std::string> ReadAll(Reader& r, size_t limit, size_t expected = 0);

}  // namespace velkora::http
