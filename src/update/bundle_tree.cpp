/*
 * Opens a zip archive over bytes held in memory and reads whole files out of it. FromBytes moves
 * the bytes into the tree before libzip sees them, because the archive reads from that buffer and
 * it must not move or go first. ReadFile keeps the lock from lookup to close, so threads can share
 * one tree.
 */
#include "update/bundle_tree.h"

#include <zip.h>

#include "base/format.h"

namespace velkora::update {

Result<std::shared_ptr<const BundleTree>> BundleTree::FromBytes(std::string bytes) {
  std::shared_ptr<BundleTree> tree(new BundleTree());
  tree->bytes_ = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip that the buffer is not its to free; bytes_ keeps it.
  zip_source_t* src = zip_source_buffer_create(tree->bytes_.data(), tree->bytes_.size(), 0, &err);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(Errorf("zip: %s", text));
  }
  tree->archive_ = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (tree->archive_ == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(Errorf("zip: %s", text));
  }
  zip_error_fini(&err);
  return std::shared_ptr<const BundleTree>(std::move(tree));
}

BundleTree::~BundleTree() {
  // Closes without writing anything back. The pointer is null when the open failed.
  if (archive_ != nullptr) zip_discard(archive_);
}

Result<std::string> BundleTree::ReadFile(std::string_view name) const {
  const std::string key(name);
  if (key.empty() || key.ends_with('/')) return Fail(Errorf("open %s: not a file", key));
  std::scoped_lock lock(mu_);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive_, key.c_str(), 0, &st) != 0) {
    return Fail(Errorf("open %s: file does not exist", key));
  }
  zip_file_t* f = zip_fopen_index(archive_, st.index, 0);
  if (f == nullptr) {
    return Fail(Errorf("open %s: %s", key, zip_strerror(archive_)));
  }
  std::string out;
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size < (1ULL << 32)) {
    out.reserve(static_cast<size_t>(st.size));
  }
  char buf[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_file_strerror(f);
      zip_fclose(f);
      return Fail(Errorf("read %s: %s", key, text));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

}  // namespace velkora::update
