/*
 * Writes a download's body to a part file through one interface, either straight to a descriptor
 * or through the sealed writer, with a counting wrapper that forwards to another sink and reports
 * progress. The open functions return an owning sink, or an error when the file cannot be opened.
 * sealedPartOpens is a separate test for a sealed part: it only reads the part and does its trial
 * on a temporary copy.
 */
#include "fetch/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "fetch/files.h"

namespace velkora::fetch {
namespace {

class plainSink final : public sink {
 public:
  plainSink(int f, std::string path) : f_(f), path_(std::move(path)) {}
  ~plainSink() override {
    // Reached with an open descriptor only when done() has not run; nothing is synced here and a
    // close error goes unreported.
    if (f_ >= 0) ::close(f_);
  }

  Result<std::size_t> Write(std::span<const char> data) override {
    std::size_t done = 0;
    // write may take only part of the data: if 4 of 10 bytes go out, the next round starts at
    // offset 4 with 6 left. On an error the bytes already written stay in the file, but the caller
    // gets no count of them.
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
    // A failed sync does not skip the close, so the descriptor is released either way and both
    // errors can be reported together. Setting f_ to -1 makes a second call, or the destructor, do
    // nothing.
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

namespace {

bool preadFull(int f, std::span<std::uint8_t> out, off_t at) {
  while (!out.empty()) {
    ssize_t n = ::pread(f, out.data(), out.size(), at);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the span is full counts as failure, so a caller never sees a partly
    // filled header or record as good.
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

bool pwriteFull(int f, std::span<const std::uint8_t> data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(f, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

}  // namespace

bool sealedPartOpens(const std::string& path, const seal::Key& key, std::string_view name) {
  const std::int64_t plain = seal::Resumable(path);
  if (plain <= 0) return true;
  // Records count from 0: plain bytes worth three records give index 2, which starts after the
  // header and two sealed records.
  const auto last = static_cast<std::uint64_t>(plain) / seal::kRecordPlain - 1;
  const auto at = static_cast<off_t>(seal::kHeaderSize + last * seal::kRecordSize);
  std::array<std::uint8_t, seal::kHeaderSize> header{};
  std::vector<std::uint8_t> record(seal::kRecordSize);
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  const bool read = preadFull(f, header, 0) && preadFull(f, record, at);
  ::close(f);
  if (!read) return false;

  // The record is tried where it stands, in a sparse copy that holds only
  // the header, that record and an empty stand-in for a final record, so
  // that the sealed file reader opens it as the record it is.
  std::string copy = path + ".check-XXXXXX";
  // mkstemp fills in the X's in place, so from here on copy holds the real name that the open and
  // the removal need.
  const int c = ::mkstemp(copy.data());
  if (c < 0) return false;
  const auto size =
      static_cast<off_t>(seal::kHeaderSize + (last + 1) * seal::kRecordSize + seal::kFinalMin);
  const bool written =
      pwriteFull(c, header, 0) && pwriteFull(c, record, at) && ::ftruncate(c, size) == 0;
  ::close(c);
  bool opens = false;
  if (written) {
    if (auto file = key.OpenFile(copy, name)) {
      std::array<std::uint8_t, 1> one{};
      // The seek takes an offset in plain bytes, not the file offset held in at.
      if (file->Seek(static_cast<std::int64_t>(last * seal::kRecordPlain), seal::kSeekStart)) {
        auto n = file->Read(one);
        opens = n && *n == 1;
      }
      (void)file->Close();
    }
  }
  removeQuietly(copy);
  return opens;
}

Result<std::size_t> counting::Write(std::span<const char> data) {
  auto n = w_->Write(data);
  // A failed write is reported too, with the count of what the file held before it.
  if (n) {
    // From a start of 100, a write of 50 reports 150, and a failed write after it reports 150
    // again.
    n_ += static_cast<std::int64_t>(*n);
  }
  report_(n_, total_);
  return n;
}

}  // namespace velkora::fetch
