/*
 * Streams a file through OpenSSL's digest in pieces of up to 256 KiB, so the buffer stays the same
 * size however long the file is, and returns the sum as hex text or the first error met.
 */
#include "fetch/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "fetch/files.h"
#include "text/encoding.h"

namespace velkora::fetch {

Result<std::string> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  // Closes the descriptor on the early error returns as well as on success.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close{fd};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("fetch: cannot start a SHA-256 digest");
  }
  std::vector<unsigned char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(osError("read", path, errno));
    // Only a count of 0 ends the loop; a short read just hashes its n bytes and goes on.
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      return Fail("fetch: SHA-256 digest failed");
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), sum, &len) != 1) return Fail("fetch: SHA-256 digest failed");
  return text::HexEncode(std::span<const std::uint8_t>(sum, len));
}

}  // namespace velkora::fetch
