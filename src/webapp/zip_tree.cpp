#include "webapp/zip_tree.h"

#include <zip.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"

namespace velkora::webapp {

namespace {

std::string zipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return text;
}

// One libzip handle over the shared bytes. A handle is not safe to use from
// two threads at once, so each reader takes one of its own.
Result<zip_t*> openArchive(std::string_view bytes) {
  // libzip takes no bytes at all for an empty archive; no zip is empty.
  if (bytes.empty()) return Fail("zip: no bytes");
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return Fail(Sprintf("zip: %s", zipErrorText(&err)));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    return Fail(Sprintf("zip: %s", zipErrorText(&err)));
  }
  zip_error_fini(&err);
  return za;
}

// Reads one entry to its end, so that libzip checks its CRC. The size the
// directory claims only sizes the first buffer; it is not trusted.
Result<std::string> readEntry(zip_t* za, zip_uint64_t index, std::string_view name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0)
    return Fail(Sprintf("zip %s: %s", name, zip_strerror(za)));
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) return Fail(Sprintf("zip %s: %s", name, zip_strerror(za)));
  constexpr zip_uint64_t kFirstBufferLimit = 64u << 20;
  zip_uint64_t claimed = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  std::size_t room = static_cast<std::size_t>(std::min(claimed, kFirstBufferLimit)) + 1;
  std::string body;
  std::size_t have = 0;
  bool ended = false, failed = false;
  while (!ended && !failed) {
    body.resize_and_overwrite(room, [&](char* p, std::size_t n) {
      while (have < n) {
        zip_int64_t got = zip_fread(f, p + have, n - have);
        if (got < 0) {
          failed = true;
          break;
        }
        if (got == 0) {
          ended = true;
          break;
        }
        have += static_cast<std::size_t>(got);
      }
      return have;
    });
    room *= 2;
  }
  if (failed) {
    std::string text = zip_file_strerror(f);
    zip_fclose(f);
    return Fail(Sprintf("zip %s: %s", name, text));
  }
  zip_fclose(f);
  return body;
}

class ZipTree final : public Tree {
 public:
  ZipTree(std::string owned, std::string_view bytes) : owned_(std::move(owned)), bytes_(bytes) {
    if (!owned_.empty()) bytes_ = owned_;
  }
  ZipTree(const ZipTree&) = delete;
  ZipTree& operator=(const ZipTree&) = delete;

  ~ZipTree() override {
    for (zip_t* za : idle_) zip_discard(za);
  }

  // Reads the central directory once; its handle becomes the first idle one.
  Result<void> Index() {
    auto za = openArchive(bytes_);
    if (!za) return Fail(za.error());
    zip_int64_t n = zip_get_num_entries(*za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(*za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (name == nullptr) continue;
      std::string_view s(name);
      if (s.empty() || s.back() == '/') continue;  // folders hold no bytes
      index_.try_emplace(std::string(s), static_cast<zip_uint64_t>(i));
    }
    idle_.push_back(*za);
    return Ok();
  }

  Result<std::string> ReadFile(std::string_view name) const override {
    if (!ValidName(name)) return Fail(ErrNoFile);
    auto it = index_.find(name);
    if (it == index_.end()) return Fail(ErrNoFile);
    auto za = take();
    if (!za) return Fail(za.error());
    auto body = readEntry(*za, it->second, name);
    give(*za);
    return body;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The lock guards only the list of idle handles; no file inflates under it.
  Result<zip_t*> take() const {
    {
      std::scoped_lock lock(mu_);
      if (!idle_.empty()) {
        zip_t* za = idle_.back();
        idle_.pop_back();
        return za;
      }
    }
    return openArchive(bytes_);
  }

  void give(zip_t* za) const {
    std::scoped_lock lock(mu_);
    idle_.push_back(za);
  }

  std::string owned_;
  std::string_view bytes_;
  std::unordered_map<std::string, zip_uint64_t, Hash, std::equal_to<>> index_;
  mutable std::mutex mu_;
  mutable std::vector<zip_t*> idle_;
};

Result<std::shared_ptr<const Tree>> open(std::string owned, std::string_view bytes) {
  auto tree = std::make_shared<ZipTree>(std::move(owned), bytes);
  if (auto ok = tree->Index(); !ok) return Fail(ok.error());
  return std::shared_ptr<const Tree>(std::move(tree));
}

}  // namespace

Result<std::shared_ptr<const Tree>> OpenZip(std::string bytes) {
  return open(std::move(bytes), {});
}

Result<std::shared_ptr<const Tree>> OpenZipUnowned(std::string_view bytes) {
  return open({}, bytes);
}

}  // namespace velkora::webapp
