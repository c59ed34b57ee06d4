// Sealed files: a 20-byte header ("VKS1" and a random 16-byte file id) and a
// run of records of 64 KiB of plaintext, each sealed on its own and bound to
// the file's name, its id, its number and whether it is the last one. A
// Writer writes one in a single pass and can resume at its last whole record;
// a File reads one at any position, opening only the records it touches.
//
// Writers and Files come from a Key: Create, Resume and OpenFile (key.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "seal/key.h"

namespace velkora::seal {

inline constexpr std::size_t kRecordPlain = 65536;  // plaintext of a full record
inline constexpr std::size_t kRecordSize = kNonceSize + kRecordPlain + kTagSize;  // 65,564
inline constexpr std::size_t kFileIDSize = 16;
inline constexpr std::size_t kHeaderSize = 4 + kFileIDSize;      // magic and file id
inline constexpr std::size_t kFinalMin = kNonceSize + kTagSize;  // an empty final record

// The whence values of File::Seek.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

using FileID = std::array<std::uint8_t, kFileIDSize>;

// Whether the file at path begins with the magic "VKS1". A file shorter than
// the magic is not sealed; failing to open or read it is the error.
Result<bool> IsSealedFile(const std::string& path);

// The plaintext bytes held in whole records of a partial sealed file: what
// Resume will keep. 0 when the file cannot be examined or is not sealed.
std::int64_t Resumable(const std::string& path);

// The records this thread has read and tried to open in Files, since it
// began: what tests and benchmarks hold a reader to when it must open only
// the records that its reads cover.
std::uint64_t RecordsOpened();

// One sealed file being written, by one thread at a time. Write takes any
// amount; Close writes the final record and makes the file complete; Abort
// leaves it partial, to be resumed. A Writer dropped without either closes
// its file and leaves it partial.
class Writer {
 public:
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  ~Writer();

  // Takes all of `data` and gives its length. After a record failed to be
  // written, takes nothing and gives that failure again.
  Result<std::size_t> Write(std::span<const std::uint8_t> data);
  Result<std::size_t> Write(std::string_view data) {
    return Write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Seals the final record (unless a record failed), syncs and closes.
  Result<void> Close();
  // Syncs and closes without a final record.
  Result<void> Abort();

 private:
  friend class Key;
  Writer(Key k, int f, std::string path, std::string_view name, const FileID& id,
         std::uint64_t index);
  Result<void> flush(std::span<const std::uint8_t> plain, bool final);
  Result<void> finish(bool final);

  Key k_;
  int f_ = -1;
  std::string path_;  // for the texts of file system failures
  std::string name_;
  FileID id_{};
  std::uint64_t index_ = 0;
  Bytes buf_;  // plaintext waiting for its record
  Bytes out_;  // the sealed record being written
  std::optional<Error> err_;
  std::string adPrefix_;  // name, a zero byte and the file id: the constant part of chunkAD
  std::unique_ptr<detail::Cipher> cipher_;
};

// One complete sealed file open for reading at random: a seekable byte
// stream of its plaintext for one thread at a time. Reads that go on from
// where the last one stopped open each record once. Its two record buffers
// come from a process-wide pool and go back there on Close, so serving many
// ranges does not allocate them afresh.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Fills `buf` from the read position on and gives the count. 0 means the end
  // of the file (or an empty `buf`); the end is given only once the final
  // record has opened, so a file cut short never reads as complete. A record that does not open
  // gives its error, errUnreadable or "seal: reading chunk N: ..."; when bytes were already copied
  // in this call, they are given first and the next Read meets the error.
  Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Moves the read position, counting from the start (kSeekStart), the
  // position (kSeekCurrent) or the end (kSeekEnd). Past the end is allowed.
  Result<std::int64_t> Seek(std::int64_t offset, int whence);
  // The plaintext size.
  std::int64_t Size() const { return size_; }
  // Gives the buffers back and closes the file.
  Result<void> Close();

 private:
  friend class Key;
  File(Key k, int f, std::string path, std::string_view name, const FileID& id, std::int64_t size,
       std::uint64_t last);
  std::size_t plainOf(std::uint64_t i) const;
  Result<void> openRecord(std::uint64_t i, std::uint8_t* out);
  Result<void> chunk(std::uint64_t i);
  void release();

  Key k_;
  int f_ = -1;
  std::string path_;
  std::string name_;
  FileID id_{};
  std::int64_t size_ = 0;
  std::uint64_t last_ = 0;
  std::int64_t pos_ = 0;
  std::int64_t at_ = -1;
  bool finalChecked_ = false;  // the final record has opened once
  Bytes plain_;
  std::size_t plainLen_ = 0;
  Bytes rec_;
  std::string adPrefix_;
  std::unique_ptr<detail::Cipher> cipher_;
};

}  // namespace velkora::seal
