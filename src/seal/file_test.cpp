/*
 * Runs sealed files through real files in a fresh temporary directory and checks both what comes
 * back and what lies on disk. The usual path is a patterned plaintext, written through a Writer or
 * by WriteFile, then changed, cut or left alone as raw bytes, then read back by a File or ReadFile
 * with the same key and name. One helper opens records with OpenSSL alone, so the format is
 * checked without the code that wrote it. Failures are made real by lowering the process's file
 * size limit or by filling a small disk, and must leave earlier files intact. Record counts are
 * kept per thread, so they are compared as differences.
 */
#include "seal/file.h"

#include "base/context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "seal/key.h"
#include "support/small_disk.h"

namespace velkora::seal {
namespace {

namespace fs = std::filesystem;

// Sizes and offsets below are written in this unit: 3 * R + 7 means three full records and a final
// one holding 7 bytes.
constexpr std::size_t R = kRecordPlain;

// A key of one repeated byte, so that openRecord can rebuild the same key from the fill alone. The
// result of NewKey is taken unchecked, which relies on the length being exactly kKeySize.
Key keyFrom(std::uint8_t fill) {
  return *NewKey(Bytes(kKeySize, fill));
}

// Plaintext whose every 64 KiB record differs from the others.
Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  // The same n and seed give the same bytes, so a test can make its expected data again. Another
  // seed starts the generator elsewhere, which gives two files of equal length but different
  // content.
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    // The high byte is taken because the low bits of such a generator repeat quickly: its lowest
    // byte comes round every 256 steps, which would make all 64 KiB records identical and hide a
    // swap of two of them.
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Reads the raw bytes on disk, sealed or not. A file that cannot be opened gives an empty result,
// just as an empty file does, so a caller that cares must check that it exists.
Bytes slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content of the file. The stream closes on return, so the bytes can be seen by
// whatever opens the path next; a failed write is not reported here.
void spit(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The size on disk for n bytes of plaintext. A final record is counted even when n is a multiple
// of R: n = R gives 20 + 65,564 + 28 = 65,612, the last 28 bytes being an empty final record.
std::uint64_t sealedLength(std::uint64_t n) {
  return kHeaderSize + kRecordSize * (n / R) + kFinalMin + n % R;
}

// Gives each test its own directory and key, so that names can be reused between tests and
// entries() shows just what the test itself left behind.
class SealedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/seal-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& base) const { return dir_ + "/" + base; }

  // Lists names starting with a dot too, so a forgotten temporary file shows up. They are sorted
  // because a directory is iterated in no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes `plain` through a Writer in pieces of `piece` bytes and closes it.
  void writeSealed(const Key& key, const std::string& p, std::string_view name, const Bytes& plain,
                   std::size_t piece = 7777) {
    // Create also takes a path that already holds a file and starts it afresh, with a new id. A
    // failed ASSERT in this helper leaves the helper alone; the calling test goes on.
    auto w = key.Create(p, name);
    ASSERT_TRUE(w) << w.error().Text();
    // The default piece of 7,777 bytes does not divide 65,536, so the ninth piece runs from 62,216
    // to 69,993 and straddles the first record edge. Empty plaintext skips the loop, and Close
    // alone writes its final record.
    for (std::size_t at = 0; at < plain.size(); at += piece) {
      const std::size_t n = std::min(piece, plain.size() - at);
      auto got = w->Write(std::span(plain).subspan(at, n));
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_EQ(*got, n);
    }
    auto closed = w->Close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }

  std::string dir_;
  // Filled with 9, the value that the direct OpenSSL checks pass to openRecord; the two must stay
  // equal.
  Key key_ = keyFrom(9);
};

// Lowers the largest file this process may write, so that a write fails for
// real (EFBIG) once the file reaches `limit` bytes.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so other files written while this object lives meet it
  // too. Keep its scope tight around the writes that should fail.
  explicit FileSizeLimit(rlim_t limit) {
    // By default SIGXFSZ ends the process when a write passes the limit. It must be ignored before
    // the limit drops, so that the write returns an error instead.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise the
    // soft one again without privileges.
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Undone in reverse order: the old signal handling returns only after the old limit is back.
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

TEST_F(SealedFileTest, LengthAndSizeFollowThePlaintext) {
  // Chosen around the record edges: no data, one byte, one short of a record, exactly one, one
  // more, and several records with a tail.
  const std::size_t sizes[] = {0, 1, R - 1, R, R + 1, 3 * R + 7};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const Bytes plain = pattern(n, static_cast<std::uint32_t>(n));
    // The same plaintext goes through both ways of writing, in pieces and in one call, and both
    // must meet the same checks.
    const std::string viaWriter = path("w" + std::to_string(n));
    const std::string viaWriteFile = path("f" + std::to_string(n));
    writeSealed(key_, viaWriter, "video:1", plain);
    ASSERT_TRUE(key_.WriteFile(viaWriteFile, "video:1", plain));
    for (const auto& p : {viaWriter, viaWriteFile}) {
      EXPECT_EQ(fs::file_size(p), sealedLength(n));
      EXPECT_EQ((fs::status(p).permissions() & fs::perms::all),
                fs::perms::owner_read | fs::perms::owner_write);
      auto f = key_.OpenFile(p, "video:1");
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ(f->Size(), static_cast<std::int64_t>(n));
      EXPECT_TRUE(f->Close());
      auto back = key_.ReadFile(p, "video:1");
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, plain);
      // The final record does not count as resumable even in a complete file: 3 * R + 7 gives
      // 196,608, and R - 1 gives 0.
      EXPECT_EQ(Resumable(p), static_cast<std::int64_t>(n / R * R));
      EXPECT_EQ(IsSealedFile(p).value_or(false), true);
    }
  }
  // Known lengths, spelled out: 48 bytes for nothing, 65,612 for one record.
  EXPECT_EQ(sealedLength(0), 48u);
  EXPECT_EQ(sealedLength(R), 65612u);
  EXPECT_EQ(sealedLength(R + 1), 20u + 65564u + 29u);
  // No temporary file stays behind WriteFile.
  for (const auto& e : entries()) EXPECT_FALSE(e.starts_with(".")) << e;
}

// Opens one record with OpenSSL directly, the associated data built by hand:
// the name, a zero byte, the file id, the number big-endian and the final flag.
std::optional<Bytes> openRecord(std::uint8_t keyFill, const Bytes& file, std::size_t i,
                                std::size_t len, std::string_view name, bool final) {
  const Bytes key(kKeySize, keyFill);
  // Records before i are all full ones, so the offset follows from the number alone: record 2
  // begins at 20 + 2 * 65,564 = 131,148. Its layout is 12 bytes of nonce, the ciphertext, then 16
  // bytes of tag.
  const std::uint8_t* rec = file.data() + kHeaderSize + kRecordSize * i;
  Bytes ad(name.begin(), name.end());
  ad.push_back(0);
  ad.insert(ad.end(), file.begin() + 4, file.begin() + 20);
  // Highest byte first: b = 7 shifts by 56 and b = 0 by nothing, so record 2 becomes seven zero
  // bytes and a 2.
  for (int b = 7; b >= 0; --b) ad.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
  ad.push_back(final ? 1 : 0);
  // The 26 bytes are one zero byte, 16 of file id, 8 of number and 1 of flag.
  EXPECT_EQ(ad.size(), name.size() + 26);
  // The spare byte keeps the buffer from being empty for a record without plaintext. With a null
  // output pointer, EVP_DecryptUpdate would take its input as associated data.
  Bytes out(len - 28 + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The order matters for GCM: associated data goes in before ciphertext, and the tag is set
  // before the final call, which is the one that checks it. The nonce is read from the first 12
  // bytes of the record.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), rec) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, rec + 12, static_cast<int>(len - 28)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(rec + len - 16)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Decrypted bytes are already in the buffer by now, but they mean nothing unless the tag agreed,
  // so a failure gives none of them.
  if (!ok) return std::nullopt;
  out.resize(len - 28);
  return out;
}

TEST_F(SealedFileTest, RecordsAreBoundToNameIdNumberAndEnd) {
  const Bytes plain = pattern(2 * R + 5);
  const std::string p = path("format");
  writeSealed(key_, p, "video:42", plain);
  const Bytes file = slurp(p);
  ASSERT_EQ(file.size(), sealedLength(plain.size()));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'V', 'K', 'S', '1'}));
  struct Rec {
    std::size_t i, len;
    bool final;
  };
  // The final record is 33 bytes long: 12 of nonce, 5 of ciphertext for the 5 bytes past 2 * R,
  // and 16 of tag.
  for (const Rec r : {Rec{0, kRecordSize, false}, Rec{1, kRecordSize, false}, Rec{2, 33, true}}) {
    SCOPED_TRACE(r.i);
    auto opened = openRecord(9, file, r.i, r.len, "video:42", r.final);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Bytes(plain.begin() + static_cast<std::ptrdiff_t>(r.i * R),
                             plain.begin() + static_cast<std::ptrdiff_t>(r.i * R + r.len - 28)));
    // The same record under another flag or number does not open.
    EXPECT_FALSE(openRecord(9, file, r.i, r.len, "video:42", !r.final));
    // The name differs in its last digit here. The associated data keeps its length, so it is the
    // content of the name that makes the tag fail.
    EXPECT_FALSE(openRecord(9, file, r.i, r.len, "video:43", r.final));
  }
  // A fresh nonce for every record, and a fresh id for every file.
  auto nonce = [&](std::size_t i) {
    const auto at = file.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + kRecordSize * i);
    return Bytes(at, at + 12);
  };
  EXPECT_NE(nonce(0), nonce(1));
  EXPECT_NE(nonce(1), nonce(2));
  // Key, path, name and plaintext are all the same as before, so a differing id can only come from
  // the new writing. The first version is still held in `file`.
  writeSealed(key_, p, "video:42", plain);
  const Bytes again = slurp(p);
  EXPECT_FALSE(std::equal(file.begin() + 4, file.begin() + 20, again.begin() + 4));
}

TEST_F(SealedFileTest, EmptyFileReadsEndOfFileAtOnce) {
  const std::string p = path("empty");
  // Even with no plaintext there is a final record of nonce and tag, so this read has something to
  // open before it can report the end.
  writeSealed(key_, p, "n", {});
  auto f = key_.OpenFile(p, "n");
  ASSERT_TRUE(f);
  std::uint8_t buf[16];
  auto n = f->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u);
}

TEST_F(SealedFileTest, TamperedFilesDoNotOpen) {
  const Bytes plain = pattern(3 * R + 7);
  const std::string good = path("good");
  const std::string other = path("other");
  writeSealed(key_, good, "video:7", plain);
  writeSealed(key_, other, "video:7", pattern(3 * R + 7, 2));
  const Bytes g = slurp(good);
  const Bytes o = slurp(other);
  // Offset of record i. rec(0) is also the length of the header, and rec(3) is where the final
  // record of these 3 * R + 7 byte files begins.
  auto rec = [](std::size_t i) {
    return static_cast<std::ptrdiff_t>(kHeaderSize + kRecordSize * i);
  };

  // Tells which step must refuse the file. kOpen is for what the header or the length alone gives
  // away, such as fewer than 28 bytes left for a final record. With exactly 28 left the file has
  // the shape of one ending in an empty record, so it opens and the tag fails on reading.
  enum class Fails { kOpen, kRead };
  struct Case {
    const char* what;
    std::function<Bytes()> bytes;
    std::string name;
    Key key;
    Fails fails;
  };
  const std::vector<Case> cases = {
      {"another name", [&] { return g; }, "video:8", key_, Fails::kRead},
      {"another key", [&] { return g; }, "video:7", keyFrom(10), Fails::kRead},
      {"records 0 and 1 swapped",
       [&] {
         Bytes b = g;
         // Both records are genuine and equally long, so the file keeps its shape. Each now stands
         // at a number it was not sealed for.
         std::swap_ranges(b.begin() + rec(0), b.begin() + rec(1), b.begin() + rec(1));
         return b;
       },
       "video:7", key_, Fails::kRead},
      {"a record of another file",
       [&] {
         Bytes b = g;
         // Key, name, number and flag all agree with the place it is put in; the file id is the
         // one bound value that differs.
         std::copy(o.begin() + rec(1), o.begin() + rec(2), b.begin() + rec(1));
         return b;
       },
       "video:7", key_, Fails::kRead},
      {"the other file's header",
       [&] {
         Bytes b = g;
         // The magic is the same in both, so the file still opens. The foreign id then makes its
         // very first record fail.
         std::copy(o.begin(), o.begin() + rec(0), b.begin());
         return b;
       },
       "video:7", key_, Fails::kRead},
      {"a byte of the last record changed",
       [&] {
         Bytes b = g;
         // The last 16 bytes are the tag, so 20 from the end falls on the fourth of the final
         // record's 7 ciphertext bytes.
         b[b.size() - 20] ^= 1;
         return b;
       },
       "video:7", key_, Fails::kRead},
      {"a full record added before the final one",
       [&] {
         Bytes b(g.begin(), g.begin() + rec(3));
         // The length stays valid and now stands for 4 * R + 7 bytes. Records 0 to 2 still open;
         // the copy at place 3 was sealed as number 2 and does not.
         b.insert(b.end(), g.begin() + rec(2), g.begin() + rec(3));
         b.insert(b.end(), g.begin() + rec(3), g.end());
         return b;
       },
       "video:7", key_, Fails::kRead},
      {"cut at a record boundary", [&] { return Bytes(g.begin(), g.begin() + rec(3)); }, "video:7",
       key_, Fails::kOpen},
      {"cut inside the final record, 28 bytes of it left",
       [&] { return Bytes(g.begin(), g.begin() + rec(3) + 28); }, "video:7", key_, Fails::kRead},
      {"cut inside the final record, 27 bytes of it left",
       [&] { return Bytes(g.begin(), g.begin() + rec(3) + 27); }, "video:7", key_, Fails::kOpen},
      {"another magic",
       [&] {
         Bytes b = g;
         b[3] = '2';
         return b;
       },
       "video:7", key_, Fails::kOpen},
      {"only part of a header", [&] { return Bytes(g.begin(), g.begin() + 10); }, "video:7", key_,
       Fails::kOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("tampered");
    spit(p, c.bytes());
    auto f = c.key.OpenFile(p, c.name);
    if (c.fails == Fails::kOpen) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().Is(errUnreadable)) << f.error().Text();
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    // Read in small pieces (each record opened into the File's own buffer)
    // and whole (records opened straight into the caller's buffer).
    Bytes piece(1000);
    Result<std::size_t> n = std::size_t{0};
    do {
      // Good records before the bad one may yield data first, so the loop runs until a failure or
      // the end. Reaching the end leaves n at 0, a success, and the check below then fails.
      n = f->Read(piece);
    } while (n && *n > 0);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(errUnreadable)) << n.error().Text();
    auto all = c.key.ReadFile(p, c.name);
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().Is(errUnreadable)) << all.error().Text();
    // The exact text is the same for all of these cases, so it does not tell a wrong key from a
    // changed, moved or missing record.
    EXPECT_EQ(all.error().Text(), "seal: unreadable with this key");
  }
  // The untouched file still reads back whole.
  auto back = key_.ReadFile(good, "video:7");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
}

// One File goes on opening its good records after one that did not open,
// back and forth, in pieces and whole.
TEST_F(SealedFileTest, GoodRecordsStillOpenAfterABadOne) {
  const Bytes plain = pattern(3 * R + 7);
  const std::string p = path("one-bad");
  writeSealed(key_, p, "n", plain);
  Bytes b = slurp(p);
  // Byte 500 of the record lies beyond its 12-byte nonce, so a bit of ciphertext is flipped while
  // the length and the other records stay as they were.
  b[kHeaderSize + kRecordSize + 500] ^= 0x10;  // inside record 1
  spit(p, b);
  auto f = key_.OpenFile(p, "n");
  ASSERT_TRUE(f);
  auto expectRecord = [&](std::size_t i, std::size_t piece) {
    SCOPED_TRACE(testing::Message() << "record " << i << ", pieces of " << piece);
    ASSERT_TRUE(f->Seek(static_cast<std::int64_t>(i * R), kSeekStart));
    const std::size_t n = std::min(R, plain.size() - i * R);
    Bytes got;
    Bytes buf(piece);
    while (got.size() < n) {
      // Asks for no more than is left of record i. A longer read from record 0 would run on into
      // the bad record and mix the two results.
      auto r = f->Read(std::span(buf).first(std::min(piece, n - got.size())));
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_GT(*r, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    EXPECT_EQ(got, Bytes(plain.begin() + static_cast<std::ptrdiff_t>(i * R),
                         plain.begin() + static_cast<std::ptrdiff_t>(i * R + n)));
  };
  auto expectBad = [&] {
    ASSERT_TRUE(f->Seek(R, kSeekStart));
    Bytes buf(R);
    // The position is at the start of the bad record, so no bytes were copied before the failure
    // and this call itself gives the error.
    auto r = f->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errUnreadable));
  };
  // Going back to record 0 after each failure shows that a failed open does not leave wrong bytes
  // standing for a record read earlier. The same File serves both rounds.
  for (std::size_t piece : {R, std::size_t{1000}}) {
    expectRecord(0, piece);
    expectBad();
    expectRecord(0, piece);
    expectBad();
    expectRecord(2, piece);
    expectRecord(3, piece);
  }
}

TEST_F(SealedFileTest, CutInsideTheFinalRecordStillReadsTheWholeRecords) {
  const Bytes plain = pattern(2 * R + 100);
  const std::string p = path("cut");
  writeSealed(key_, p, "n", plain);
  // The final record was 128 bytes, 28 more than its plaintext. Cutting 50 leaves 78, still enough
  // to look like a record of 50 bytes.
  fs::resize_file(p, fs::file_size(p) - 50);
  auto f = key_.OpenFile(p, "n");
  ASSERT_TRUE(f);
  // The size is worked out from the file's length before any record is opened, so it counts the 50
  // bytes that the later read refuses.
  EXPECT_EQ(f->Size(), static_cast<std::int64_t>(2 * R + 50));
  Bytes buf(R);
  auto n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)),
            Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(R)));
  ASSERT_TRUE(f->Seek(2 * R, kSeekStart));
  auto bad = f->Read(buf);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errUnreadable));
}

// A record that cannot be read (here: the file shrank under an open File) is
// a reading failure naming the record, not a file that does not open.
TEST_F(SealedFileTest, ARecordThatCannotBeReadIsNamed) {
  const Bytes plain = pattern(2 * R + 9);
  const std::string p = path("shrinks");
  writeSealed(key_, p, "n", plain);
  auto f = key_.OpenFile(p, "n");
  ASSERT_TRUE(f);
  // Leaves record 0 whole and 100 bytes of record 1. The File worked out its size when it was
  // opened, so it still expects record 1 to be there.
  fs::resize_file(p, kHeaderSize + kRecordSize + 100);
  Bytes buf(R);
  auto first = f->Read(buf);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(buf, Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(R)));
  auto failed = f->Read(buf);
  ASSERT_FALSE(failed);
  // Callers can tell the two apart: errUnreadable means a record was read but did not open, while
  // this one could not be read in full.
  EXPECT_FALSE(failed.error().Is(errUnreadable));
  EXPECT_TRUE(failed.error().Text().starts_with("seal: reading chunk 1: "))
      << failed.error().Text();
}

TEST_F(SealedFileTest, AbortThenResumeThenCloseGivesTheSamePlaintext) {
  const Bytes plain = pattern(5 * R + 321);
  const std::string p = path("resume");
  FileID firstID{};
  {
    auto w = key_.Create(p, "v");
    ASSERT_TRUE(w);
    // Three whole records and a little more that is not yet in a record.
    ASSERT_TRUE(w->Write(std::span(plain).first(3 * R + 100)));
    // The 100 bytes past the third record are still waiting in the Writer and are dropped, since
    // sealing them would take a final record.
    ASSERT_TRUE(w->Abort());
  }
  const Bytes partial = slurp(p);
  std::copy(partial.begin() + 4, partial.begin() + 20, firstID.begin());
  EXPECT_EQ(partial.size(), kHeaderSize + 3 * kRecordSize);
  // 3 * 65,536. This counts plaintext, not bytes on disk, so it can serve directly as the offset
  // into the source to go on from.
  EXPECT_EQ(Resumable(p), 196608);
  auto refused = key_.OpenFile(p, "v");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errUnreadable));

  auto w = key_.Resume(p, "v");
  ASSERT_TRUE(w) << w.error().Text();
  // Goes on from 196,608, which supplies the 100 dropped bytes again along with the rest.
  ASSERT_TRUE(w->Write(std::span(plain).subspan(static_cast<std::size_t>(Resumable(p)))));
  ASSERT_TRUE(w->Close());
  const Bytes whole = slurp(p);
  // The id has to survive a resume, because the three kept records are bound to it and would not
  // open under a new one.
  EXPECT_TRUE(std::equal(firstID.begin(), firstID.end(), whole.begin() + 4));
  auto back = key_.ReadFile(p, "v");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, plain);
}

TEST_F(SealedFileTest, ResumeOfMissingForeignAndCompleteFiles) {
  const Bytes plain = pattern(2 * R + 9);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> prepare;
    std::int64_t keeps;  // plaintext bytes kept from the earlier file
    bool sameID;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, 0, false},
      {"foreign header", [](const std::string& p) { spit(p, Bytes(100, 'x')); }, 0, false},
      {"half a header",
       [](const std::string& p) {
         spit(p, Bytes{'V', 'K', 'S', '1', 0, 0});
       },
       0, false},
      {"complete",
       [&](const std::string& p) {
         // Holds R + 5 bytes, so its final record carries 5. Resume drops that record, as it was
         // sealed as the last one, and keeps the full record before it.
         ASSERT_TRUE(key_.WriteFile(p, "v", std::span(plain).first(R + 5)));
       },
       static_cast<std::int64_t>(R), true},
      {"part-written record",
       [&](const std::string& p) {
         auto w = key_.Create(p, "v");
         ASSERT_TRUE(w->Write(std::span(plain).first(R)));
         ASSERT_TRUE(w->Abort());
         // Adds 13 stray bytes after the one whole record, as a write cut off midway would. Resume
         // has to remove them, or the next record would start at the wrong offset.
         std::ofstream(p, std::ios::binary | std::ios::app) << "half a record";
       },
       static_cast<std::int64_t>(R), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path(std::string("r-") + c.what);
    c.prepare(p);
    const Bytes before = fs::exists(p) ? slurp(p) : Bytes{};
    auto w = key_.Resume(p, "v");
    ASSERT_TRUE(w) << w.error().Text();
    // Checked before the first Write: Resume itself has cut the file back, or written a fresh
    // header. That is 20 bytes when nothing is kept and 65,584 when one record is.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(p)),
              static_cast<std::int64_t>(kHeaderSize + kRecordSize * (c.keeps / R)));
    ASSERT_TRUE(w->Write(std::span(plain).subspan(static_cast<std::size_t>(c.keeps))));
    ASSERT_TRUE(w->Close());
    const Bytes after = slurp(p);
    // The missing file and the 6-byte one have no full header to compare. The foreign one has 100
    // bytes, and its first 20 must have been replaced.
    if (before.size() >= kHeaderSize) {
      EXPECT_EQ(std::equal(before.begin(), before.begin() + 20, after.begin()), c.sameID);
    }
    auto back = key_.ReadFile(p, "v");
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(SealedFileTest, ReadAndSeekAcrossRecordsAndPastTheEnd) {
  const Bytes plain = pattern(3 * R + 7);
  const std::string p = path("seek");
  writeSealed(key_, p, "n", plain);
  auto f = key_.OpenFile(p, "n");
  ASSERT_TRUE(f);
  const auto size = static_cast<std::int64_t>(plain.size());
  auto slice = [&](std::int64_t at, std::size_t n) {
    return Bytes(plain.begin() + at, plain.begin() + at + static_cast<std::ptrdiff_t>(n));
  };

  // One read across a record edge gives bytes of both records.
  ASSERT_EQ(f->Seek(R - 10, kSeekStart).value_or(-1), static_cast<std::int64_t>(R - 10));
  // Begins 10 bytes before the edge, so 10 bytes come from record 0 and 20 from record 1.
  Bytes buf(30);
  auto n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 30u);
  EXPECT_EQ(buf, slice(R - 10, 30));

  // Relative seeks back into the earlier record.
  ASSERT_EQ(f->Seek(-40, kSeekCurrent).value_or(-1), static_cast<std::int64_t>(R - 20));
  // The last read ended at R + 20, and 40 back from there is R - 20, so this read has to return to
  // record 0 and cross the edge once more.
  n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf, slice(R - 20, 30));

  // A large buffer spans several records in one call and stops at the end.
  ASSERT_TRUE(f->Seek(5, kSeekStart));
  // Asks for 4 * R from position 5 and gets the 3 * R + 2 bytes that remain. The short count is a
  // success; the end is reported by the next call.
  Bytes big(4 * R);
  n = f->Read(big);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, plain.size() - 5);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(*n)), slice(5, *n));
  n = f->Read(big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // From the end, past it, and refusals that leave the position alone.
  EXPECT_EQ(f->Seek(0, kSeekEnd).value_or(-1), size);
  EXPECT_EQ(f->Seek(-7, kSeekEnd).value_or(-1), size - 7);
  n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 7), slice(size - 7, 7));
  ASSERT_EQ(f->Seek(size + 1000, kSeekStart).value_or(-1), size + 1000);
  n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // A known position to return to: the three refused seeks that follow must leave it at 100, which
  // the last check reads back.
  ASSERT_TRUE(f->Seek(100, kSeekStart));
  auto before = f->Seek(-1, kSeekStart);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "seal: seek before the start");
  auto bad = f->Seek(0, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "seal: bad whence");
  // 100 plus the largest 64-bit value does not fit, so the sum must be refused rather than wrap
  // round to a negative position.
  auto huge = f->Seek(std::numeric_limits<std::int64_t>::max(), kSeekCurrent);
  EXPECT_FALSE(huge);
  EXPECT_EQ(f->Seek(0, kSeekCurrent).value_or(-1), 100);

  ASSERT_TRUE(f->Close());
  // After Close the File gives errors instead of data, and a second Close is an error too.
  EXPECT_FALSE(f->Read(buf));
  EXPECT_FALSE(f->Close());
}

TEST_F(SealedFileTest, ReadsOpenOnlyTheRecordsTheyCover) {
  const Bytes plain = pattern(5 * R + 7);
  const std::string p = path("count");
  writeSealed(key_, p, "n", plain);
  // The count covers whatever this thread has opened so far, perhaps in other tests, so the checks
  // use the difference from here.
  const std::uint64_t start = RecordsOpened();
  auto f = key_.OpenFile(p, "n");
  ASSERT_TRUE(f);
  auto opened = [&] { return RecordsOpened() - start; };
  // Opening and measuring open no record.
  ASSERT_TRUE(f->Seek(0, kSeekEnd));
  EXPECT_EQ(opened(), 0u);

  // Small reads one after the other open each record once.
  ASSERT_TRUE(f->Seek(R - 100, kSeekStart));
  Bytes buf(1000);
  std::size_t got = 0;
  while (got < 2 * R) {
    // Reads 2 * R bytes from R - 100 and stops at exactly 3 * R - 100: 100 bytes of record 0, all
    // of record 1 and the rest of record 2. Asking for more could touch record 3 and spoil the
    // count.
    auto n = f->Read(std::span(buf).first(std::min<std::size_t>(buf.size(), 2 * R - got)));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(opened(), 3u) << "records 0, 1 and 2";
  // Back into the record read last: already open.
  ASSERT_TRUE(f->Seek(3 * R - 200, kSeekStart));
  // 3 * R - 200 lies in record 2, which the File still holds in its buffer, so seeking back costs
  // nothing.
  ASSERT_TRUE(f->Read(std::span(buf).first(10)));
  EXPECT_EQ(opened(), 3u);
  // The tail: the final record only.
  ASSERT_TRUE(f->Seek(-5, kSeekEnd));
  // Five bytes before the end is 5 * R + 2, inside final record 5. Records 3 and 4 are jumped over
  // without being opened.
  ASSERT_TRUE(f->Read(buf));
  EXPECT_EQ(opened(), 4u);
  ASSERT_TRUE(f->Close());

  // Another thread's reads are its own.
  std::uint64_t there = 0;
  std::thread([&] {
    auto g = key_.OpenFile(p, "n");
    ASSERT_TRUE(g);
    Bytes all(plain.size());
    ASSERT_TRUE(g->Read(all));
    // A new thread counts from zero, so this needs no starting value: 5 * R + 7 bytes are five
    // full records and the final one. The join below makes `there` ready to be read.
    there = RecordsOpened();
  }).join();
  EXPECT_EQ(there, 6u);
  EXPECT_EQ(opened(), 4u);
}

TEST_F(SealedFileTest, AFailedRecordStopsTheWriter) {
  const std::string p = path("full");
  const Bytes plain = pattern(3 * R);
  auto w = key_.Create(p, "n");
  ASSERT_TRUE(w);
  {
    FileSizeLimit limit(kHeaderSize + kRecordSize);  // room for one record only
    ASSERT_TRUE(w->Write(std::span(plain).first(R)));
    // Record 0 filled the file up to the limit of 65,584 bytes, so record 1 has no room and its
    // write fails for real.
    auto failed = w->Write(std::span(plain).subspan(R, R));
    ASSERT_FALSE(failed);
    // Later writes give the same failure and take nothing.
    auto again = w->Write(std::span(plain).subspan(2 * R, 10));
    // These 10 bytes would not have filled a record, so the refusal comes from the remembered
    // failure and not from another attempt to write.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), failed.error());
    auto closed = w->Close();
    ASSERT_FALSE(closed);
    // Close reports the failure as well, so a caller who looks only at its result still learns
    // that the file is not complete.
    EXPECT_TRUE(closed.error().Is(failed.error()));
  }
  // No final record was written: the file stays partial, with the one record.
  EXPECT_EQ(fs::file_size(p), kHeaderSize + kRecordSize);
  EXPECT_EQ(Resumable(p), static_cast<std::int64_t>(R));
  EXPECT_FALSE(key_.OpenFile(p, "n"));
}

TEST_F(SealedFileTest, SealFileInPlace) {
  const Bytes plain = pattern(2 * R + 3);
  const std::string p = path("old.mp4");
  spit(p, plain);
  ASSERT_TRUE(key_.SealFileInPlace(p, "video:3"));
  EXPECT_EQ(fs::file_size(p), sealedLength(plain.size()));
  auto back = key_.ReadFile(p, "video:3");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);

  // A sealed file is left exactly as it is.
  const Bytes sealed = slurp(p);
  ASSERT_TRUE(key_.SealFileInPlace(p, "video:3"));
  // Equal to the byte, nonces included, so the second call did not seal it afresh. Running it
  // again over files already done is harmless.
  EXPECT_EQ(slurp(p), sealed);

  const std::string e = path("empty.mp4");
  spit(e, {});
  ASSERT_TRUE(key_.SealFileInPlace(e, "video:4"));
  EXPECT_EQ(fs::file_size(e), 48u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty.mp4", "old.mp4"}));

  auto missing = key_.SealFileInPlace(path("missing.mp4"), "v");
  EXPECT_FALSE(missing);
}

TEST_F(SealedFileTest, SealFileInPlaceThatFailsLeavesThePlainFile) {
  const Bytes plain = pattern(3 * R + 11);
  const std::string p = path("plain.mp4");
  spit(p, plain);
  {
    // The plain file is larger than the limit already; only the new file's
    // writes meet it.
    FileSizeLimit limit(kHeaderSize + kRecordSize);
    // Sealing in place writes a new file beside the old one, and the old one goes only once the
    // new one is complete. That is why a failure here can leave the plain file whole.
    auto r = key_.SealFileInPlace(p, "video:5");
    ASSERT_FALSE(r);
    // The failed write is named once, not again by the close after it.
    EXPECT_EQ(r.error().Text().find('\n'), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().rfind("write ", 0), 0u) << r.error().Text();
  }
  EXPECT_EQ(slurp(p), plain);
  EXPECT_EQ(entries(), std::vector<std::string>{"plain.mp4"});
}

// Both whole-file writers on a disk that fills up part way: the failure says
// that the disk is full, once, and the files stay as they were.
TEST_F(SealedFileTest, AFullDiskIsSaidPlainlyAndOnce) {
  const Bytes plain = pattern(4 * R);
  // Room for the plain file and about one record more.
  testsupport::SmallDisk disk(plain.size() + kRecordSize + 4096);
  // A skip, not a failure: the test needs a disk of its own whose size it can choose.
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (needs root)";
  const std::string p = disk.File("plain.mp4");
  spit(p, plain);
  // The sealed copy needs 262,304 bytes, while about 69,660 are free beside the plain file, so the
  // disk fills during the second record.
  auto sealed = key_.SealFileInPlace(p, "video:7");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Text().find('\n'), std::string::npos) << sealed.error().Text();
  EXPECT_TRUE(sealed.error().Text().ends_with(": the disk is full")) << sealed.error().Text();
  EXPECT_EQ(slurp(p), plain);

  auto written = key_.WriteFile(disk.File("kept"), "n", plain);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text().find('\n'), std::string::npos) << written.error().Text();
  EXPECT_TRUE(written.error().Text().ends_with(": the disk is full")) << written.error().Text();
  // No file of this name was there before, so none may be there after the failure, not even a
  // partial one.
  EXPECT_FALSE(std::filesystem::exists(disk.File("kept")));
}

TEST_F(SealedFileTest, SealFileInPlaceStoppedLeavesThePlainFile) {
  const Bytes plain = pattern(3 * R + 11);
  const std::string p = path("plain.mp4");
  spit(p, plain);
  std::stop_source stop;
  // Stop is asked for before the call, so the result does not depend on timing.
  stop.request_stop();
  auto r = key_.SealFileInPlace(p, "video:6", stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Text();
  EXPECT_EQ(slurp(p), plain);
  EXPECT_EQ(entries(), std::vector<std::string>{"plain.mp4"}) << "no temporary file is left";
  // A later, unhindered run seals it as usual.
  ASSERT_TRUE(key_.SealFileInPlace(p, "video:6", std::stop_source().get_token()));
  EXPECT_EQ(key_.ReadFile(p, "video:6").value(), plain);
}

TEST_F(SealedFileTest, WriteFileThatFailsLeavesTheEarlierFile) {
  const std::string p = path("kept");
  const Bytes first = pattern(100);
  ASSERT_TRUE(key_.WriteFile(p, "n", first));
  {
    FileSizeLimit limit(kHeaderSize + kRecordSize);
    // Two full records are needed and the limit has room for one, so the failure comes after part
    // of the new file has been written.
    auto r = key_.WriteFile(p, "n", pattern(2 * R));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().find('\n'), std::string::npos) << r.error().Text();
  }
  auto back = key_.ReadFile(p, "n");
  ASSERT_TRUE(back);
  // The first 100 bytes still read back, so the new content never took the old file's place.
  EXPECT_EQ(*back, first);
  EXPECT_EQ(entries(), std::vector<std::string>{"kept"});
}

TEST_F(SealedFileTest, IsSealedFileAndResumableOnOddFiles) {
  spit(path("short"), Bytes{'V', 'K'});
  spit(path("plain"), Bytes(200, 'a'));
  spit(path("header-only"), Bytes{'V', 'K', 'S', '1'});
  fs::create_directory(path("dir"));
  // The fallback is the opposite of the expected answer, so an error cannot pass for the right
  // result.
  EXPECT_EQ(IsSealedFile(path("short")).value_or(true), false);
  EXPECT_EQ(IsSealedFile(path("plain")).value_or(true), false);
  // Just the 4 magic bytes, without an id. That is enough to count as sealed, though Resumable
  // finds nothing in it to keep.
  EXPECT_EQ(IsSealedFile(path("header-only")).value_or(false), true);
  EXPECT_FALSE(IsSealedFile(path("missing")));
  EXPECT_FALSE(IsSealedFile(path("dir")));
  for (const char* name : {"short", "plain", "header-only", "missing", "dir"}) {
    // Where IsSealedFile gives an error, for the missing file and the directory, Resumable gives
    // plain 0, so its callers cannot tell those from a file with no whole record.
    EXPECT_EQ(Resumable(path(name)), 0) << name;
  }
}

}  // namespace
}  // namespace velkora::seal
