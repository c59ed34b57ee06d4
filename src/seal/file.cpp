/*
 * Stores data as a header, which is a mark and a random file id, followed by records sealed one by
 * one, each with its own nonce and tag. Writer fills and seals records in order, and Close adds a
 * last record that is shorter than a full one and flagged as final. File finds a record from the
 * read position, opens it, and checks that final record before it reports the end. Key creates,
 * resumes and opens such files; whole-file writes go to a temporary file that is renamed over the
 * target once it is synced and closed.
 */
#include "seal/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "seal/cipher.h"

namespace velkora::seal {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'K', 'S', '1'};

// Counts attempts per thread, failed ones included, since openRecord adds one before it reads.
thread_local std::uint64_t recordsOpened = 0;

// A failure of the file system, in the form "op path: reason", with the errno
// reachable as a std::error_code.
Error sysError(std::string_view op, std::string_view path, int errnum) {
  // Said plainly: the user can mend this one.
  const char* reason = errnum == ENOSPC ? "the disk is full" : std::strerror(errnum);
  return Error::Typed(Sprintf("%s %s: %s", op, path, reason),
                      std::error_code(errnum, std::generic_category()));
}

Error unexpectedEOF() {
  static const Error err("unexpected EOF");
  return err;
}

// Reads exactly out.size() bytes at `offset`; false with errno set, or with
// errno 0 when the file ends first.
bool readFull(int f, std::span<std::uint8_t> out, std::uint64_t offset) {
  while (!out.empty()) {
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped; it
    // leaves the file position alone.
    const ssize_t n = ::pread(f, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // Reaching the end sets no errno, so a stale value is cleared for openRecord, which takes 0
      // as an early end.
      errno = 0;
      return false;
    }
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool writeFull(int f, std::span<const std::uint8_t> data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(f, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint64_t recordOffset(std::uint64_t i) {
  return kHeaderSize + kRecordSize * i;
}

// Ties each record to the name and the file id: a record copied into a file with another id, or
// read under another name, does not authenticate.
std::string adPrefix(std::string_view name, const FileID& id) {
  std::string p;
  p.reserve(name.size() + 1 + id.size());
  p.append(name);
  p.push_back('\0');
  p.append(reinterpret_cast<const char*>(id.data()), id.size());
  return p;
}

// The part of a record's associated data after the prefix: its number as an
// unsigned 64-bit big-endian number and the final flag.
std::array<std::uint8_t, 9> adSuffix(std::uint64_t i, bool final) {
  std::array<std::uint8_t, 9> s{};
  // For i = 258 the bytes are 0, 0, 0, 0, 0, 0, 1, 2. The number keeps records from being swapped,
  // and the flag keeps a middle record from passing as the last.
  for (int b = 0; b < 8; ++b)
    s[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  s[8] = final ? 0x01 : 0x00;
  return s;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<Error> closeFd(int& f, std::string_view path) {
  if (f < 0) return std::nullopt;
  const int rc = ::close(f);
  // Cleared before the result is looked at, so that a failed close is not tried again on a number
  // that may by then belong to another file.
  f = -1;
  if (rc != 0 && errno != EINTR) return sysError("close", path, errno);
  return std::nullopt;
}

// The process-wide pool of record buffers.
class BufferPool {
 public:
  Bytes Take() {
    {
      std::scoped_lock lock(mu_);
      if (!free_.empty()) {
        Bytes b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Bytes(kRecordSize);
  }
  void Give(Bytes&& b) {
    if (b.capacity() < kRecordSize) return;
    b.resize(kRecordSize);
    std::scoped_lock lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> free_;
};

BufferPool& pool() {
  static BufferPool* const p = new BufferPool();  // outlives every File, also at exit
  return *p;
}

// Creates an empty file beside `path` and gives its name; the caller must rename or unlink it. For
// "a/b" and the random number 7 it is "a/.b.7.tmp". Staying in the same directory keeps it on the
// same file system, which rename needs.
Result<std::string> makeTemp(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint32_t r = 0;
    if (auto ok = detail::Random(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r)); !ok) {
      return Fail(ok.error());
    }
    const std::string tmp = dir + "." + base + "." + std::to_string(r) + ".tmp";
    const int f = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      ::close(f);
      return tmp;
    }
    if (errno != EEXIST) return Fail(sysError("open", tmp, errno));
  }
  return Fail(Sprintf("seal: no free temporary name beside %s", path));
}

// Joins the failures that happened; none gives success.
Result<void> joined(std::vector<std::optional<Error>> errs) {
  std::vector<Error> present;
  for (auto& e : errs) {
    if (e) present.push_back(std::move(*e));
  }
  if (present.empty()) return Ok();
  return Fail(Join(std::move(present)));
}

std::optional<Error> errorOf(const Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

Result<bool> IsSealedFile(const std::string& path) {
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return Fail(sysError("open", path, errno));
  std::uint8_t head[4];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(f, head + got, sizeof head - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(f);
      return Fail(sysError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(f);
  return got == sizeof head && std::memcmp(head, kMagic, sizeof head) == 0;
}

// Gives how many plain bytes Resume would keep, so that a caller knows where to go on; 0 also
// stands for a file that cannot be opened or does not start with the mark. Nothing is deciphered
// here.
std::int64_t Resumable(const std::string& path) {
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return 0;
  struct stat st {};
  std::uint8_t head[4];
  const bool ok = ::fstat(f, &st) == 0 && st.st_size >= static_cast<off_t>(kHeaderSize) &&
                  readFull(f, head, 0) && std::memcmp(head, kMagic, sizeof head) == 0;
  ::close(f);
  if (!ok) return 0;
  // Whole records only: with three and a half after the header the answer is 3 * kRecordPlain. A
  // final record is shorter than a full one, so it is not counted.
  const auto records = (static_cast<std::uint64_t>(st.st_size) - kHeaderSize) / kRecordSize;
  return static_cast<std::int64_t>(records * kRecordPlain);
}

// ---- Writer ----

Writer::Writer(Key k, int f, std::string path, std::string_view name, const FileID& id,
               std::uint64_t index)
    : k_(std::move(k)),
      f_(f),
      path_(std::move(path)),
      name_(name),
      id_(id),
      index_(index),
      out_(kRecordSize),
      adPrefix_(adPrefix(name, id)),
      cipher_(std::make_unique<detail::Cipher>()) {
  buf_.reserve(kRecordPlain);
}

// The source's descriptor becomes -1, so that just one Writer closes it and the emptied one
// refuses further use.
Writer::Writer(Writer&& o) noexcept
    : k_(std::move(o.k_)),
      f_(std::exchange(o.f_, -1)),
      path_(std::move(o.path_)),
      name_(std::move(o.name_)),
      id_(o.id_),
      index_(o.index_),
      buf_(std::move(o.buf_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      adPrefix_(std::move(o.adPrefix_)),
      cipher_(std::move(o.cipher_)) {}

Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    if (f_ >= 0) ::close(f_);
    k_ = std::move(o.k_);
    f_ = std::exchange(o.f_, -1);
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    id_ = o.id_;
    index_ = o.index_;
    buf_ = std::move(o.buf_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    adPrefix_ = std::move(o.adPrefix_);
    cipher_ = std::move(o.cipher_);
  }
  return *this;
}

Writer::~Writer() {
  // Closes without sealing the buffered bytes. A file left with whole records alone has no final
  // one, and OpenFile refuses it.
  if (f_ >= 0) ::close(f_);
}

// Builds nonce, sealed bytes and tag in out_ and writes them at the place of index_. `plain` holds
// at most kRecordPlain bytes, since out_ is one record long.
Result<void> Writer::flush(std::span<const std::uint8_t> plain, bool final) {
  const std::span<std::uint8_t, kNonceSize> nonce(out_.data(), kNonceSize);
  // A fresh nonce for each record: repeating one under the same key breaks GCM. A record written
  // again after Resume gets a new one too.
  if (auto ok = detail::Random(nonce); !ok) return ok;
  const auto suffix = adSuffix(index_, final);
  std::uint8_t* body = out_.data() + kNonceSize;
  const std::span<std::uint8_t, kTagSize> tag(body + plain.size(), kTagSize);
  if (!cipher_->Seal(k_, nonce, bytesOf(adPrefix_), suffix, plain, body, tag)) {
    return Fail(detail::OpenSSLError("seal: the cipher failed"));
  }
  const std::size_t len = kNonceSize + plain.size() + kTagSize;
  if (!writeFull(f_, std::span<const std::uint8_t>(out_.data(), len), recordOffset(index_))) {
    return Fail(sysError("write", path_, errno));
  }
  ++index_;
  return Ok();
}

Result<std::size_t> Writer::Write(std::span<const std::uint8_t> data) {
  // A failure sticks: later calls repeat it, because the stream would otherwise go on with a gap.
  if (err_) return Fail(*err_);
  if (f_ < 0) return Fail("seal: write to a closed writer");
  const std::size_t total = data.size();
  while (!data.empty()) {
    if (buf_.empty() && data.size() >= kRecordPlain) {
      // A whole record in the caller's bytes is sealed from there, uncopied.
      if (auto ok = flush(data.first(kRecordPlain), false); !ok) {
        err_ = ok.error();
        return Fail(*err_);
      }
      data = data.subspan(kRecordPlain);
      continue;
    }
    // With 10 bytes waiting and kRecordPlain + 5 given, kRecordPlain - 10 fill up the record and
    // 15 stay in the buffer.
    const std::size_t take = std::min(kRecordPlain - buf_.size(), data.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    // A full buffer is sealed at once and as not final, so Close has fewer than kRecordPlain bytes
    // left for the final record, perhaps none.
    if (buf_.size() == kRecordPlain) {
      if (auto ok = flush(buf_, false); !ok) {
        err_ = ok.error();
        return Fail(*err_);
      }
      buf_.clear();
    }
  }
  return total;
}

Result<void> Writer::finish(bool final) {
  if (f_ < 0) return Fail("seal: the writer is already closed");
  // After an earlier failure no final record is written, so the file cannot pass as complete.
  if (final && !err_) {
    if (auto ok = flush(buf_, true); !ok) {
      err_ = ok.error();
    } else {
      buf_.clear();
    }
  }
  std::optional<Error> syncErr;
  // Comes before the close, so that WriteFile and SealFileInPlace rename a file whose contents
  // have been synced.
  if (::fsync(f_) != 0) syncErr = sysError("sync", path_, errno);
  auto closeErr = closeFd(f_, path_);
  // Only Close reports the failure a record met; Abort gives what it did itself.
  return joined({final ? err_ : std::nullopt, syncErr, closeErr});
}

Result<void> Writer::Close() {
  return finish(true);
}
// Syncs and closes but drops the buffered tail; the whole records stay for Resume.
Result<void> Writer::Abort() {
  return finish(false);
}

// ---- File ----

File::File(Key k, int f, std::string path, std::string_view name, const FileID& id,
           std::int64_t size, std::uint64_t last)
    : k_(std::move(k)),
      f_(f),
      path_(std::move(path)),
      name_(name),
      id_(id),
      size_(size),
      last_(last),
      adPrefix_(adPrefix(name, id)) {}

File::File(File&& o) noexcept
    : k_(std::move(o.k_)),
      f_(std::exchange(o.f_, -1)),
      path_(std::move(o.path_)),
      name_(std::move(o.name_)),
      id_(o.id_),
      size_(o.size_),
      last_(o.last_),
      pos_(o.pos_),
      at_(std::exchange(o.at_, -1)),
      finalChecked_(o.finalChecked_),
      plain_(std::move(o.plain_)),
      plainLen_(o.plainLen_),
      rec_(std::move(o.rec_)),
      adPrefix_(std::move(o.adPrefix_)),
      cipher_(std::move(o.cipher_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    release();
    if (f_ >= 0) ::close(f_);
    k_ = std::move(o.k_);
    f_ = std::exchange(o.f_, -1);
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    id_ = o.id_;
    size_ = o.size_;
    last_ = o.last_;
    pos_ = o.pos_;
    at_ = std::exchange(o.at_, -1);
    finalChecked_ = o.finalChecked_;
    plain_ = std::move(o.plain_);
    plainLen_ = o.plainLen_;
    rec_ = std::move(o.rec_);
    adPrefix_ = std::move(o.adPrefix_);
    cipher_ = std::move(o.cipher_);
  }
  return *this;
}

File::~File() {
  release();
  if (f_ >= 0) ::close(f_);
}

void File::release() {
  // Small or moved-out buffers fail the capacity test and are not given back. at_ is reset because
  // the record it named is gone.
  if (plain_.capacity() >= kRecordSize) pool().Give(std::move(plain_));
  if (rec_.capacity() >= kRecordSize) pool().Give(std::move(rec_));
  plain_ = Bytes();
  rec_ = Bytes();
  at_ = -1;
}

std::size_t File::plainOf(std::uint64_t i) const {
  // With last_ = 2 and 100 bytes in the final record, size_ is 2 * kRecordPlain + 100, so
  // plainOf(2) is 100 and plainOf(1) is kRecordPlain.
  return i == last_ ? static_cast<std::size_t>(size_ - static_cast<std::int64_t>(kRecordPlain * i))
                    : kRecordPlain;
}

std::uint64_t RecordsOpened() {
  return recordsOpened;
}

// Reads record `i` into rec_ and deciphers it into `out`, which needs room for plainOf(i) bytes.
// `i` must not be past last_. Both chunk and Read come here.
Result<void> File::openRecord(std::uint64_t i, std::uint8_t* out) {
  ++recordsOpened;
  // Part of the associated data: the last record opens only if it was sealed as the final one.
  const bool final = i == last_;
  const std::size_t n = plainOf(i);
  const std::size_t len = n + kFinalMin;
  if (rec_.size() < kRecordSize) rec_ = pool().Take();
  if (!readFull(f_, std::span<std::uint8_t>(rec_.data(), len), recordOffset(i))) {
    const Error cause = errno == 0 ? unexpectedEOF() : sysError("read", path_, errno);
    return Fail(Errorf("seal: reading chunk %d: %w", i, cause));
  }
  if (!cipher_) cipher_ = std::make_unique<detail::Cipher>();
  const std::span<const std::uint8_t, kNonceSize> nonce(rec_.data(), kNonceSize);
  const std::span<const std::uint8_t, kTagSize> tag(rec_.data() + kNonceSize + n, kTagSize);
  const auto suffix = adSuffix(i, final);
  if (!cipher_->Open(k_, nonce, bytesOf(adPrefix_), suffix,
                     std::span<const std::uint8_t>(rec_.data() + kNonceSize, n), out, tag)) {
    return Fail(errUnreadable);
  }
  if (final) finalChecked_ = true;
  return Ok();
}

Result<void> File::chunk(std::uint64_t i) {
  // The record already in plain_ is served again without deciphering, which makes small sequential
  // reads cheap.
  if (static_cast<std::int64_t>(i) == at_) return Ok();
  if (plain_.size() < kRecordSize) plain_ = pool().Take();
  if (auto ok = openRecord(i, plain_.data()); !ok) {
    // The failed attempt may have overwritten plain_, so the record held before must not be served
    // from it.
    at_ = -1;
    return ok;
  }
  plainLen_ = plainOf(i);
  at_ = static_cast<std::int64_t>(i);
  return Ok();
}

// Copies from as many records as it takes to fill `buf` or reach size_. An empty `buf` before the
// end also gives 0, so 0 means the end only if `buf` had room or the position was there already.
Result<std::size_t> File::Read(std::span<std::uint8_t> buf) {
  if (f_ < 0) return Fail("seal: read of a closed file");
  if (pos_ >= size_) {
    // The end is only the end once the final record opens: an empty final
    // record holds no bytes to read, so without this a file cut back to
    // whole records and 28 stray bytes would read as complete.
    if (!finalChecked_) {
      if (auto ok = chunk(last_); !ok) return Fail(ok.error());
    }
    return 0;
  }
  std::size_t copied = 0;
  while (copied < buf.size() && pos_ < size_) {
    const auto i = static_cast<std::uint64_t>(pos_) / kRecordPlain;
    const auto off = static_cast<std::size_t>(static_cast<std::uint64_t>(pos_) % kRecordPlain);
    const std::size_t room = buf.size() - copied;
    std::size_t n = 0;
    // Not when plain_ already holds the record, and not when it would fit only in part, as
    // openRecord writes the whole of it.
    if (off == 0 && static_cast<std::int64_t>(i) != at_ && plainOf(i) <= room) {
      // A whole record that fits opens straight into the caller's buffer.
      if (auto ok = openRecord(i, buf.data() + copied); !ok) {
        // Bytes already copied are given first. pos_ stands at the failing record, so the next
        // call starts there and can report the failure.
        if (copied > 0) return copied;
        return Fail(ok.error());
      }
      n = plainOf(i);
    } else {
      if (auto ok = chunk(i); !ok) {
        if (copied > 0) return copied;
        return Fail(ok.error());
      }
      if (off >= plainLen_) break;  // cannot happen for a consistent size; never loop forever
      n = std::min(plainLen_ - off, room);
      std::memcpy(buf.data() + copied, plain_.data() + off, n);
    }
    copied += n;
    pos_ += static_cast<std::int64_t>(n);
  }
  return copied;
}

// Moves only pos_; the record in plain_ stays usable. A position past the end is allowed, and Read
// then treats it as the end. From 10, an offset of -11 gives -1 and is refused with pos_
// unchanged.
Result<std::int64_t> File::Seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  switch (whence) {
    case kSeekStart:
      base = 0;
      break;
    case kSeekCurrent:
      base = pos_;
      break;
    case kSeekEnd:
      base = size_;
      break;
    default:
      return Fail("seal: bad whence");
  }
  std::int64_t next = 0;
  if (__builtin_add_overflow(base, offset, &next)) {
    return Fail(offset < 0 ? "seal: seek before the start"
                           : "seal: seek past the largest position");
  }
  if (next < 0) return Fail("seal: seek before the start");
  pos_ = next;
  return next;
}

Result<void> File::Close() {
  if (f_ < 0) return Fail("seal: the file is already closed");
  release();
  if (auto err = closeFd(f_, path_)) return Fail(*err);
  return Ok();
}

// ---- Key's file operations ----

Result<Writer> Key::Create(const std::string& path, std::string_view name) const {
  // An existing file is emptied at once; the mode 0600, for a new file, lets just its owner read
  // and write.
  const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f < 0) return Fail(sysError("open", path, errno));
  FileID id{};
  std::array<std::uint8_t, kHeaderSize> header{};
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  if (auto ok = detail::Random(id); !ok) {
    ::close(f);
    return Fail(ok.error());
  }
  std::memcpy(header.data() + sizeof kMagic, id.data(), id.size());
  if (!writeFull(f, header, 0)) {
    const Error err = sysError("write", path, errno);
    ::close(f);
    return Fail(err);
  }
  return Writer(*this, f, path, name, id, 0);
}

// Goes on with an unfinished file after its last whole record. The key and name must be those it
// was begun with, for the old records are not checked here. A missing file, or one whose header
// cannot be read or lacks the mark, is started anew.
Result<Writer> Key::Resume(const std::string& path, std::string_view name) const {
  const int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f < 0) {
    if (errno == ENOENT) return Create(path, name);
    return Fail(sysError("open", path, errno));
  }
  std::array<std::uint8_t, kHeaderSize> header{};
  if (!readFull(f, header, 0) || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    ::close(f);
    return Create(path, name);
  }
  struct stat st {};
  if (::fstat(f, &st) != 0) {
    const Error err = sysError("stat", path, errno);
    ::close(f);
    return Fail(err);
  }
  const auto records = (static_cast<std::uint64_t>(st.st_size) - kHeaderSize) / kRecordSize;
  // Cuts off a half-written record, and also the final record of a finished file, so that the new
  // ones follow on whole records.
  if (::ftruncate(f, static_cast<off_t>(recordOffset(records))) != 0) {
    const Error err = sysError("truncate", path, errno);
    ::close(f);
    return Fail(err);
  }
  if (::lseek(f, static_cast<off_t>(recordOffset(records)), SEEK_SET) < 0) {
    const Error err = sysError("seek", path, errno);
    ::close(f);
    return Fail(err);
  }
  FileID id{};
  // The old id stays in use, so old and new records share one associated data prefix.
  std::memcpy(id.data(), header.data() + sizeof kMagic, id.size());
  return Writer(*this, f, path, name, id, records);
}

Result<File> Key::OpenFile(const std::string& path, std::string_view name) const {
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return Fail(sysError("open", path, errno));
  struct stat st {};
  if (::fstat(f, &st) != 0) {
    const Error err = sysError("stat", path, errno);
    ::close(f);
    return Fail(err);
  }
  std::array<std::uint8_t, kHeaderSize> header{};
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // The length test comes first: the subtraction below is unsigned and would wrap. A rest under
  // kFinalMin, such as 0, cannot hold the nonce and tag of a final record.
  if (length < kHeaderSize || !readFull(f, header, 0) ||
      std::memcmp(header.data(), kMagic, sizeof kMagic) != 0 ||
      (length - kHeaderSize) % kRecordSize < kFinalMin) {
    ::close(f);
    return Fail(errUnreadable);
  }
  const std::uint64_t last = (length - kHeaderSize) / kRecordSize;
  const std::uint64_t rem = (length - kHeaderSize) % kRecordSize;
  // With last = 2 and rem = kFinalMin + 100 this gives 2 * kRecordPlain + 100. The length is not
  // proven yet; that happens when the final record opens.
  const auto size = static_cast<std::int64_t>(kRecordPlain * last + rem - kFinalMin);
  FileID id{};
  std::memcpy(id.data(), header.data() + sizeof kMagic, id.size());
  return File(*this, f, path, name, id, size, last);
}

Result<Bytes> Key::ReadFile(const std::string& path, std::string_view name) const {
  auto file = OpenFile(path, name);
  if (!file) return Fail(file.error());
  Bytes out(static_cast<std::size_t>(file->Size()));
  // Read until Read itself says the end, which proves the final record too.
  std::size_t got = 0;
  for (;;) {
    auto n = file->Read(std::span(out).subspan(got));
    if (!n) {
      (void)file->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  (void)file->Close();
  out.resize(got);
  return out;
}

// Leaves `path` as it was or replaces it whole: readers see the old file or the new one, not a
// part. A failure removes the temporary file.
Result<void> Key::WriteFile(const std::string& path, std::string_view name,
                            std::span<const std::uint8_t> data) const {
  auto tmp = makeTemp(path);
  if (!tmp) return Fail(tmp.error());
  auto w = Create(*tmp, name);
  if (!w) {
    ::unlink(tmp->c_str());
    return Fail(w.error());
  }
  std::optional<Error> writeErr;
  if (auto n = w->Write(data); !n) writeErr = n.error();
  // After a failed write Close would give that failure a second time.
  auto result = joined({writeErr, errorOf(writeErr ? w->Abort() : w->Close())});
  // Only after a successful sync and close, or a cut-short file could replace the good one.
  if (result && ::rename(tmp->c_str(), path.c_str()) != 0) {
    result = Fail(sysError("rename", *tmp, errno));
  }
  if (!result) ::unlink(tmp->c_str());
  return result;
}

// A file that already starts with the mark counts as done, so a repeated call changes nothing.
// Otherwise the plain file is sealed into a temporary one and stays untouched until the rename.
Result<void> Key::SealFileInPlace(const std::string& path, std::string_view name,
                                  std::stop_token stop) const {
  auto sealed = IsSealedFile(path);
  if (!sealed) return Fail(sealed.error());
  if (*sealed) return Ok();
  int plain = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (plain < 0) return Fail(sysError("open", path, errno));
  auto tmp = makeTemp(path);
  if (!tmp) {
    ::close(plain);
    return Fail(tmp.error());
  }
  auto w = Create(*tmp, name);
  if (!w) {
    ::close(plain);
    ::unlink(tmp->c_str());
    return Fail(w.error());
  }
  std::optional<Error> copyErr;
  // One record long, so that a full read is sealed straight from here while the Writer's buffer is
  // empty.
  Bytes chunk(kRecordPlain);
  for (;;) {
    // Asked before each read, so a stop takes effect within one record; copyErr then leads to
    // Abort and the removal of the temporary file.
    if (stop.stop_requested()) {
      copyErr = ErrCanceled;
      break;
    }
    const ssize_t n = ::read(plain, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      copyErr = sysError("read", path, errno);
      break;
    }
    // An empty file gets here at once; Close then writes an empty final record.
    if (n == 0) break;
    if (auto ok = w->Write(std::span(chunk).first(static_cast<std::size_t>(n))); !ok) {
      copyErr = ok.error();
      break;
    }
  }
  // After a failed write Close would give that failure a second time.
  auto closeWriter = copyErr ? w->Abort() : w->Close();
  auto closePlain = closeFd(plain, path);
  auto result = joined({copyErr, errorOf(closeWriter), closePlain});
  if (result && ::rename(tmp->c_str(), path.c_str()) != 0) {
    result = Fail(sysError("rename", *tmp, errno));
  }
  if (!result) ::unlink(tmp->c_str());
  return result;
}

}  // namespace velkora::seal
