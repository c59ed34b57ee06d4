/*
 * Makes zip archives in memory with libzip for tests, and can make an entry lie about its size.
 * MakeZip writes the entries into a growing buffer and reads the finished archive back as a
 * string, which ClaimSize can then edit in place. A failure while building or editing is mostly
 * thrown as a runtime_error.
 */
#include "webapp/zip_testing.h"

#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace velkora::webapp::testing {

// Pseudo-random bytes from a xorshift generator; the same `n` and `seed` give the same bytes, so
// tests can repeat them.
std::string Noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The shifts and xors turn a zero state into zero again; adding 1 gives seed 0 a usable start.
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) throw std::runtime_error(zip_error_strerror(&err));
  // zip_close drops the archive's own reference to the source; this extra one keeps the buffer
  // alive for reading back, and zip_source_free releases it at the end.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error(zip_error_strerror(&err));
  for (const ZipEntry& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      if (zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
        throw std::runtime_error(zip_strerror(za));
      continue;
    }
    // The data is not copied here. libzip reads it during zip_close, so `entries` must stay
    // unchanged until then.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error(zip_strerror(za));
    // An explicit method, 0 or above, wins over the `deflate` flag.
    zip_int32_t method = e.method >= 0 ? e.method : e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(i), method, 0) != 0)
      throw std::runtime_error(zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error(zip_strerror(za));
  std::string bytes;
  if (zip_source_open(out) == 0) {
    zip_source_seek(out, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    bytes.resize(static_cast<std::size_t>(size));
    zip_int64_t got = zip_source_read(out, bytes.data(), bytes.size());
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    zip_source_close(out);
  }
  zip_source_free(out);
  return bytes;
}

namespace {

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down: 78 56 34 12 gives 0x12345678. The cast stops bytes from 0x80
  // up from being sign-extended.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

void putLE32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Rewrites the uncompressed size in both places the format keeps it, the central directory and the
// entry's local header, and leaves the data alone. An unknown name throws.
void ClaimSize(std::string& zip, std::string_view name, std::uint32_t size) {
  for (std::size_t cd = zip.find("PK\x01\x02"); cd != std::string::npos;
       cd = zip.find("PK\x01\x02", cd + 4)) {
    const std::size_t n = static_cast<unsigned char>(zip.at(cd + 28)) |
                          (static_cast<unsigned char>(zip.at(cd + 29)) << 8);
    if (zip.compare(cd + 46, n, name) != 0 || n != name.size()) continue;
    putLE32(zip, cd + 24, size);
    // The directory record holds the local header's offset at byte 42, and that header has its
    // uncompressed size at byte 22.
    putLE32(zip, le32(zip, cd + 42) + 22, size);
    return;
  }
  throw std::runtime_error("no entry " + std::string(name) + " in the archive");
}

}  // namespace velkora::webapp::testing
