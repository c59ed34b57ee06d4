// Sealed files against the work any reader and writer of such a file must
// do without this package: AES-256-GCM over each 64 KiB record and the file
// system's pread or pwrite of it (records laid out as the package lays them
// out, one fsync for a written file), so that what is left is this package's
// own cost. The "ratio" counters give a sealed file's time over that
// yardstick's, both measured in turn in one run (1 when the package adds
// nothing of its own). Measured: writing 64 MiB through a Writer, reading it
// back in order with 32 KiB and 256 KiB reads, and random 1 MiB ranges each
// from a fresh OpenFile, with the heap allocations each range makes once
// warm. The bare cipher and the bare pread and pwrite show the yardstick's
// two parts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>

#include "seal/file.h"
#include "seal/key.h"

namespace {

std::atomic<long> gAllocs{0};
std::atomic<long> gAllocBytes{0};

// OpenSSL allocates with malloc, out of sight of operator new: its
// allocations are counted here.
void* countedMalloc(std::size_t n, const char*, int) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gAllocBytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  return std::malloc(n);
}
void* countedRealloc(void* p, std::size_t n, const char*, int) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gAllocBytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  return std::realloc(p, n);
}
void countedFree(void* p, const char*, int) {
  std::free(p);
}

}  // namespace

// Counting every allocation of the C++ heap; the matching deletes free what malloc gave, which
// the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gAllocBytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace velkora::seal {
namespace {

constexpr std::size_t kFileSize = 64u << 20;

Key benchKey() {
  return *NewKey(Bytes(kKeySize, 0x5a));
}

// tmpfs when there is one, so the figures are the package's and not the disk's.
std::string scratchDir() {
  static const std::string dir = [] {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/seal-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

const Bytes& plaintext() {
  static const Bytes data = [] {
    Bytes b(kFileSize);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return b;
  }();
  return data;
}

// One sealed 64 MiB file, written once and shared by the read benchmarks.
const std::string& sealedFile() {
  static const std::string path = [] {
    std::string p = scratchDir() + "/read.vks";
    if (!benchKey().WriteFile(p, "video:1", plaintext())) std::abort();
    return p;
  }();
  return path;
}

void BM_RawCipher64K(benchmark::State& state) {
  const Bytes key(kKeySize, 0x5a);
  Bytes nonce(kNonceSize, 1), in(kRecordPlain, 7), out(kRecordPlain + kTagSize);
  const std::uint8_t ad[35] = {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kRecordPlain);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordPlain));
}
BENCHMARK(BM_RawCipher64K);

// The ceiling for reads: opening one 64 KiB record.
void BM_RawCipherOpen64K(benchmark::State& state) {
  const Bytes key(kKeySize, 0x5a);
  Bytes nonce(kNonceSize, 1), in(kRecordPlain, 7), sealed(kRecordPlain), tag(kTagSize),
      out(kRecordPlain);
  const std::uint8_t ad[35] = {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data());
  for (auto _ : state) {
    EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data());
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordPlain));
}
BENCHMARK(BM_RawCipherOpen64K);

// What the file system alone costs: reading the sealed file's records with
// pread, deciphering nothing.
void BM_RawPreadRecords(benchmark::State& state) {
  const std::string& path = sealedFile();
  Bytes rec(kRecordSize);
  const int f = ::open(path.c_str(), O_RDONLY);
  const auto length = static_cast<std::size_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    for (std::size_t at = kHeaderSize; at < length; at += kRecordSize) {
      const std::size_t n = std::min(kRecordSize, length - at);
      if (::pread(f, rec.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        state.SkipWithError("pread failed");
      }
    }
    benchmark::DoNotOptimize(rec.data());
  }
  ::close(f);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_RawPreadRecords)->Unit(benchmark::kMillisecond);

// What the file system alone costs for writing: 64 MiB in records to a new file.
void BM_RawPwriteRecords(benchmark::State& state) {
  const std::string path = scratchDir() + "/raw-write";
  Bytes rec(kRecordSize, 1);
  for (auto _ : state) {
    const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (std::size_t i = 0; i < kFileSize / kRecordPlain; ++i) {
      if (::pwrite(f, rec.data(), rec.size(), static_cast<off_t>(kHeaderSize + i * kRecordSize)) !=
          static_cast<ssize_t>(rec.size())) {
        state.SkipWithError("pwrite failed");
      }
    }
    ::fsync(f);
    ::close(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_RawPwriteRecords)->Unit(benchmark::kMillisecond);

void BM_WriterWrite64MiB(benchmark::State& state) {
  const Key key = benchKey();
  const std::string path = scratchDir() + "/write.vks";
  // A download hands over what it just received: a buffer still in cache.
  const std::size_t piece = 256 << 10;
  const Bytes data(plaintext().begin(), plaintext().begin() + piece);
  for (auto _ : state) {
    auto w = key.Create(path, "video:2");
    for (std::size_t at = 0; at < kFileSize; at += piece) {
      if (!w->Write(data)) state.SkipWithError("write failed");
    }
    if (!w->Close()) state.SkipWithError("close failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_WriterWrite64MiB)->Unit(benchmark::kMillisecond);

void BM_FileReadSequential(benchmark::State& state) {
  const Key key = benchKey();
  const std::string& path = sealedFile();
  Bytes buf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto f = key.OpenFile(path, "video:1");
    std::size_t total = 0;
    for (;;) {
      auto n = f->Read(buf);
      if (!n) {
        state.SkipWithError("read failed");
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    (void)f->Close();
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileReadSequential)->Arg(32 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

void BM_FileRandomRange1MiB(benchmark::State& state) {
  const Key key = benchKey();
  const std::string& path = sealedFile();
  const std::size_t range = 1u << 20;
  Bytes buf(range);
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> start(0,
                                                    static_cast<std::int64_t>(kFileSize - range));
  auto once = [&] {
    auto f = key.OpenFile(path, "video:1");
    (void)f->Seek(start(rng), kSeekStart);
    std::size_t got = 0;
    while (got < range) {
      auto n = f->Read(std::span(buf).subspan(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)f->Close();
    return got;
  };
  once();  // warm the buffer pool
  const long allocs = gAllocs.load(), bytes = gAllocBytes.load();
  for (auto _ : state) {
    if (once() != range) state.SkipWithError("short range");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_range"] = static_cast<double>(gAllocs.load() - allocs) / n;
  state.counters["alloc_bytes_per_range"] = static_cast<double>(gAllocBytes.load() - bytes) / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * range));
}
BENCHMARK(BM_FileRandomRange1MiB)->Unit(benchmark::kMicrosecond);

// ---- the yardstick: the cipher and the file system alone ----

// Records sealed and opened with one keyed AES-256-GCM context, a fresh
// nonce each, and the same associated data as the package gives them: the
// file's name and id, then the record's number and final flag.
class RawRecords {
 public:
  RawRecords() : cipher_(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) {
    const Bytes key(kKeySize, 0x5a);
    EVP_EncryptInit_ex2(seal_, cipher_, key.data(), nullptr, nullptr);
    EVP_DecryptInit_ex2(open_, cipher_, key.data(), nullptr, nullptr);
    const std::string_view name = "video:1";
    std::copy(name.begin(), name.end(), prefix_.begin());
  }
  ~RawRecords() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    EVP_CIPHER_free(cipher_);
  }
  RawRecords(const RawRecords&) = delete;
  RawRecords& operator=(const RawRecords&) = delete;

  // Record i of `n` plaintext bytes, as nonce, ciphertext and tag in `rec`.
  bool Seal(std::uint64_t i, bool final, const std::uint8_t* plain, std::size_t n,
            std::uint8_t* rec) {
    int len = 0;
    const auto suffix = suffixOf(i, final);
    return RAND_bytes(rec, kNonceSize) == 1 &&
           EVP_EncryptInit_ex2(seal_, nullptr, nullptr, rec, nullptr) == 1 &&
           EVP_EncryptUpdate(seal_, nullptr, &len, prefix_.data(),
                             static_cast<int>(prefix_.size())) == 1 &&
           EVP_EncryptUpdate(seal_, nullptr, &len, suffix.data(),
                             static_cast<int>(suffix.size())) == 1 &&
           EVP_EncryptUpdate(seal_, rec + kNonceSize, &len, plain, static_cast<int>(n)) == 1 &&
           EVP_EncryptFinal_ex(seal_, rec + kNonceSize + n, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, kTagSize, rec + kNonceSize + n) == 1;
  }

  // Opens record i of `n` plaintext bytes into `plain`; whether its tag held.
  bool Open(std::uint64_t i, bool final, std::uint8_t* rec, std::size_t n, std::uint8_t* plain) {
    int len = 0;
    const auto suffix = suffixOf(i, final);
    return EVP_DecryptInit_ex2(open_, nullptr, nullptr, rec, nullptr) == 1 &&
           EVP_DecryptUpdate(open_, nullptr, &len, prefix_.data(),
                             static_cast<int>(prefix_.size())) == 1 &&
           EVP_DecryptUpdate(open_, nullptr, &len, suffix.data(),
                             static_cast<int>(suffix.size())) == 1 &&
           EVP_DecryptUpdate(open_, plain, &len, rec + kNonceSize, static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, kTagSize, rec + kNonceSize + n) == 1 &&
           EVP_DecryptFinal_ex(open_, plain + n, &len) == 1;
  }

 private:
  static std::array<std::uint8_t, 9> suffixOf(std::uint64_t i, bool final) {
    std::array<std::uint8_t, 9> s{};
    for (std::size_t b = 0; b < 8; ++b) s[b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
    s[8] = final ? 1 : 0;
    return s;
  }

  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* seal_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open_ = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 7 + 1 + kFileIDSize> prefix_{};  // "video:1", NUL, file id
};

constexpr std::size_t kRecords = kFileSize / kRecordPlain;
constexpr std::size_t kPiece = 256 << 10;  // what a download hands over at a time

// The plaintext a download hands over: one buffer, still in cache.
const Bytes& piece() {
  static const Bytes data(plaintext().begin(), plaintext().begin() + kPiece);
  return data;
}

// Writes 64 MiB as a sealed file's records with the cipher and pwrite, then
// an empty final record and one fsync, as a Writer does; whether all went.
bool rawWrite(RawRecords& raw, const std::string& path, const Bytes& data, Bytes& rec) {
  const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f < 0) return false;
  std::array<std::uint8_t, kHeaderSize> header{'V', 'K', 'S', '1'};
  bool ok = ::pwrite(f, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
  for (std::size_t i = 0; i <= kRecords && ok; ++i) {
    const bool final = i == kRecords;
    const std::size_t n = final ? 0 : kRecordPlain;
    const std::uint8_t* plain = data.data() + (i * kRecordPlain) % data.size();
    const std::size_t len = kNonceSize + n + kTagSize;
    ok = raw.Seal(i, final, plain, n, rec.data()) &&
         ::pwrite(f, rec.data(), len, static_cast<off_t>(kHeaderSize + i * kRecordSize)) ==
             static_cast<ssize_t>(len);
  }
  ok = ::fsync(f) == 0 && ok;
  return ::close(f) == 0 && ok;
}

// The yardstick's own file, the same size and layout as the sealed one.
const std::string& rawFile() {
  static const std::string path = [] {
    std::string p = scratchDir() + "/raw-read";
    RawRecords raw;
    Bytes rec(kRecordSize);
    if (!rawWrite(raw, p, plaintext(), rec)) std::abort();
    return p;
  }();
  return path;
}

// Opens records [first, last] of the raw file into `plain`, each read with
// pread into `rec`; whether every tag held.
bool rawRead(RawRecords& raw, int f, std::size_t first, std::size_t last, Bytes& rec,
             Bytes& plain) {
  for (std::size_t i = first; i <= last; ++i) {
    const bool final = i == kRecords;
    const std::size_t n = final ? 0 : kRecordPlain;
    const std::size_t len = kNonceSize + n + kTagSize;
    if (::pread(f, rec.data(), len, static_cast<off_t>(kHeaderSize + i * kRecordSize)) !=
            static_cast<ssize_t>(len) ||
        !raw.Open(i, final, rec.data(), n, plain.data())) {
      return false;
    }
  }
  return true;
}

// Two ways of doing the same work, in turn once per iteration: the "ratio"
// counter is the first's time over the second's.
template <class Ours, class Yardstick>
void inTurn(benchmark::State& state, Ours ours, Yardstick yardstick) {
  using Clock = std::chrono::steady_clock;
  Clock::duration a{}, b{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool okOurs = ours();
    const auto t1 = Clock::now();
    const bool okYardstick = yardstick();
    const auto t2 = Clock::now();
    a += t1 - t0;
    b += t2 - t1;
    if (!okOurs || !okYardstick) {
      state.SkipWithError(okOurs ? "the yardstick failed" : "the sealed file failed");
      return;
    }
  }
  if (b.count() > 0)
    state.counters["ratio"] = static_cast<double>(a.count()) / static_cast<double>(b.count());
}

// A Writer taking 64 MiB in 256 KiB pieces against the cipher and pwrite.
void BM_WriterAgainstCipherAndPwrite(benchmark::State& state) {
  const Key key = benchKey();
  const std::string sealed = scratchDir() + "/write-in-turn.vks";
  const std::string bare = scratchDir() + "/raw-write-in-turn";
  RawRecords raw;
  Bytes rec(kRecordSize);
  inTurn(
      state,
      [&] {
        auto w = key.Create(sealed, "video:2");
        if (!w) return false;
        for (std::size_t at = 0; at < kFileSize; at += kPiece) {
          if (!w->Write(piece())) return false;
        }
        return w->Close().has_value();
      },
      [&] { return rawWrite(raw, bare, piece(), rec); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_WriterAgainstCipherAndPwrite)->Unit(benchmark::kMillisecond);

// The whole file read in order in reads of the given size against each
// record read with pread and opened.
void BM_ReadAgainstPreadAndCipher(benchmark::State& state) {
  const Key key = benchKey();
  const std::string& sealed = sealedFile();
  const int f = ::open(rawFile().c_str(), O_RDONLY | O_CLOEXEC);
  RawRecords raw;
  Bytes buf(static_cast<std::size_t>(state.range(0))), rec(kRecordSize), plain(kRecordPlain);
  inTurn(
      state,
      [&] {
        auto file = key.OpenFile(sealed, "video:1");
        if (!file) return false;
        std::size_t total = 0;
        for (;;) {
          auto n = file->Read(buf);
          if (!n) return false;
          if (*n == 0) break;
          total += *n;
        }
        return file->Close().has_value() && total == kFileSize;
      },
      [&] { return rawRead(raw, f, 0, kRecords, rec, plain); });
  ::close(f);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadAgainstPreadAndCipher)
    ->Arg(32 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond);

// A random 1 MiB range from a freshly opened file against opening the file
// and reading and opening the records the same range covers.
void BM_RangeAgainstPreadAndCipher(benchmark::State& state) {
  const Key key = benchKey();
  const std::string& sealed = sealedFile();
  const std::string& bare = rawFile();
  constexpr std::size_t range = 1u << 20;
  RawRecords raw;
  Bytes buf(range), rec(kRecordSize), plain(kRecordPlain);
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> start(0,
                                                    static_cast<std::int64_t>(kFileSize - range));
  std::int64_t at = 0;
  inTurn(
      state,
      [&] {
        at = start(rng);
        auto file = key.OpenFile(sealed, "video:1");
        if (!file || !file->Seek(at, kSeekStart)) return false;
        std::size_t got = 0;
        while (got < range) {
          auto n = file->Read(std::span(buf).subspan(got));
          if (!n || *n == 0) return false;
          got += *n;
        }
        return file->Close().has_value();
      },
      [&] {
        const int f = ::open(bare.c_str(), O_RDONLY | O_CLOEXEC);
        const auto first = static_cast<std::size_t>(at) / kRecordPlain;
        const auto last = (static_cast<std::size_t>(at) + range - 1) / kRecordPlain;
        const bool ok = f >= 0 && rawRead(raw, f, first, last, rec, plain);
        return ::close(f) == 0 && ok;
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * range));
}
BENCHMARK(BM_RangeAgainstPreadAndCipher)->Unit(benchmark::kMicrosecond);

void BM_SealValue(benchmark::State& state) {
  const Key key = benchKey();
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 3);
  const std::string ad = AD("cache", "17", "body");
  for (auto _ : state) benchmark::DoNotOptimize(key.Seal(ad, plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_SealValue)->Arg(256)->Arg(16 << 10);

}  // namespace
}  // namespace velkora::seal

int main(int argc, char** argv) {
  // Before OpenSSL's first allocation, or it refuses.
  if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) std::abort();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(velkora::seal::scratchDir());
  return 0;
}
