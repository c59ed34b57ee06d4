// Where the body bytes of a download go: the part file, plain or sealed.
// Both kinds leave what they wrote for a later resume when aborted. Internal
// to fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "seal/file.h"
#include "seal/key.h"

namespace velkora::fetch {

class sink {
 public:
  virtual ~sink() = default;
  // Takes all of `data` or fails.
  virtual Result<std::size_t> Write(std::span<const char> data) = 0;
  // Stops writing; what was written stays for a later resume.
  virtual Result<void> abort() = 0;
  // The body has ended: makes the part file complete on disk.
  virtual Result<void> done() = 0;
};

// The plain part file at `path`, created 0600 when missing, then appended to
// (`append`) or emptied first.
Result<std::unique_ptr<sink>> openPlainSink(const std::string& path, bool append);

// The sealed part file at `path`: resumed after its whole records (`resume`)
// or created anew.
Result<std::unique_ptr<sink>> openSealedSink(const std::string& path, const seal::Key& key,
                                             std::string_view name, bool resume);

// Whether the last whole record of the sealed part at `path` opens with
// `key` as bound to `name`. A part made under another key or for another
// name would resume into a file that never opens. True when the part holds
// no whole record.
bool sealedPartOpens(const std::string& path, const seal::Key& key, std::string_view name);

// Counts what passes into `inner` and reports the running count (starting at
// `start`) and `total` after every write, also a failed one.
class counting final : public sink {
 public:
  counting(std::unique_ptr<sink> inner, std::int64_t start, std::int64_t total,
           std::function<void(std::int64_t, std::int64_t)> report)
      : w_(std::move(inner)), n_(start), total_(total), report_(std::move(report)) {}

  Result<std::size_t> Write(std::span<const char> data) override;
  Result<void> abort() override { return w_->abort(); }
  Result<void> done() override { return w_->done(); }

 private:
  std::unique_ptr<sink> w_;
  std::int64_t n_;
  std::int64_t total_;
  std::function<void(std::int64_t, std::int64_t)> report_;
};

}  // namespace velkora::fetch
