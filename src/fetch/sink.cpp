#include "fetch/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fetch/files.h"

namespace velkora::fetch {
namespace {

class plainSink final : public sink {
 public:
  plainSink(int f, std::string path) : f_(f), path_(std::move(path)) {}
  ~plainSink() override {
    if (f_ >= 0) ::close(f_);
  }

  Result<std::size_t> Write(std::span<const char> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(f_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(osError("write", path_, errno));
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // What was written stays either way, so stopping early and finishing are one step.
  Result<void> abort() override { return done(); }

  Result<void> done() override {
    if (f_ < 0) return Ok();
    std::vector<Error> errs;
    if (::fsync(f_) != 0) errs.push_back(osError("sync", path_, errno));
    if (::close(f_) != 0) errs.push_back(osError("close", path_, errno));
    f_ = -1;
    if (errs.empty()) return Ok();
    return Fail(Join(std::move(errs)));
  }

 private:
  int f_;
  std::string path_;
};

class sealedSink final : public sink {
 public:
  explicit sealedSink(seal::Writer w) : w_(std::move(w)) {}

  Result<std::size_t> Write(std::span<const char> data) override {
    return w_.Write(std::string_view(data.data(), data.size()));
  }
  Result<void> abort() override { return w_.Abort(); }
  Result<void> done() override { return w_.Close(); }

 private:
  seal::Writer w_;
};

}  // namespace

Result<std::unique_ptr<sink>> openPlainSink(const std::string& path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int f = ::open(path.c_str(), flags, 0600);
  if (f < 0) return Fail(osError("open", path, errno));
  return std::unique_ptr<sink>(std::make_unique<plainSink>(f, path));
}

Result<std::unique_ptr<sink>> openSealedSink(const std::string& path, const seal::Key& key,
                                             std::string_view name, bool resume) {
  auto w = resume ? key.Resume(path, name) : key.Create(path, name);
  if (!w) return Fail(w.error());
  return std::unique_ptr<sink>(std::make_unique<sealedSink>(std::move(*w)));
}

Result<std::size_t> counting::Write(std::span<const char> data) {
  auto n = w_->Write(data);
  // A failed write is reported too, with the count of what the file held before it.
  if (n) {
    n_ += static_cast<std::int64_t>(*n);
  }
  report_(n_, total_);
  return n;
}

}  // namespace velkora::fetch
