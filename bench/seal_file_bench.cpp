// Sealed files against the raw cipher: the ceiling (AES-256-GCM over 64 KiB
// buffers), writing 64 MiB through a Writer, reading it back in order with
// 32 KiB and 256 KiB reads, and random 1 MiB ranges each from a fresh
// OpenFile, with the heap allocations each range makes once warm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
