#include "webapp/zip_tree.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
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

// Reads one entry to its end, so that libzip checks its CRC, and refuses it
// once it holds more than `limit` bytes. The size the directory claims
// refuses the entry at once when it is past the limit, and otherwise only
// sizes the first buffer; it is not trusted.
Result<std::string> readEntry(zip_t* za, zip_uint64_t index, std::string_view name,
                              std::uint64_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0)
    return Fail(Sprintf("zip %s: %s", name, zip_strerror(za)));
  limit = std::min<std::uint64_t>(limit, std::string().max_size() - 1);
  zip_uint64_t claimed = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  if (claimed > limit) return Fail(Errorf("zip %w", TooLarge(name, limit)));
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) return Fail(Sprintf("zip %s: %s", name, zip_strerror(za)));
  constexpr zip_uint64_t kFirstBufferLimit = 64u << 20;
  std::size_t room = static_cast<std::size_t>(std::min(claimed, kFirstBufferLimit)) + 1;
  std::string body;
  std::size_t have = 0;
  bool ended = false, failed = false;
  while (!ended && !failed) {
    if (have > limit) {
      zip_fclose(f);
      return Fail(Errorf("zip %w", TooLarge(name, limit)));
    }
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
    // One byte past the limit is enough to know.
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room * 2, limit + 1));
  }
  if (failed) {
    std::string text = zip_file_strerror(f);
    zip_fclose(f);
    return Fail(Sprintf("zip %s: %s", name, text));
  }
  zip_fclose(f);
  return body;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) |
         (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

// Where an entry's data lies in the archive's bytes, as its central directory
// record and local header say.
struct Located {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t data = 0;  // offset of the first data byte
  bool found = false;      // the local header checked out
};

// The central directory read by hand, in its own order (libzip's index
// order), so that entries can be read straight from the bytes. Empty when the
// archive is anything but a plain one (ZIP64, split, or bytes before it):
// libzip then reads every entry.
std::vector<Located> locate(std::string_view b) {
  constexpr std::size_t kEnd = 22;
  if (b.size() < kEnd) return {};
  std::size_t lowest = b.size() > kEnd + 0xFFFF ? b.size() - kEnd - 0xFFFF : 0;
  std::optional<std::size_t> eocd;
  for (std::size_t at = b.size() - kEnd + 1; at-- > lowest;) {
    if (b.compare(at, 4, "PK\x05\x06") == 0 && at + kEnd + le16(b, at + 20) == b.size()) {
      eocd = at;
      break;
    }
  }
  if (!eocd) return {};
  std::size_t e = *eocd;
  if (e >= 20 && b.compare(e - 20, 4, "PK\x06\x07") == 0) return {};  // ZIP64
  if (le16(b, e + 4) != 0 || le16(b, e + 6) != 0) return {};          // split
  std::uint16_t count = le16(b, e + 10);
  std::uint64_t cdSize = le32(b, e + 12), cdAt = le32(b, e + 16);
  if (count == 0xFFFF || cdAt == 0xFFFFFFFF || cdAt + cdSize != e) return {};
  std::vector<Located> out;
  out.reserve(count);
  std::size_t at = cdAt;
  for (unsigned i = 0; i < count; ++i) {
    if (at + 46 > e || b.compare(at, 4, "PK\x01\x02") != 0) return {};
    Located l;
    l.flags = le16(b, at + 8);
    l.method = le16(b, at + 10);
    l.crc = le32(b, at + 16);
    l.compressed = le32(b, at + 20);
    l.size = le32(b, at + 24);
    std::size_t n = le16(b, at + 28), x = le16(b, at + 30), c = le16(b, at + 32);
    std::uint64_t local = le32(b, at + 42);
    if (at + 46 + n + x + c > e) return {};
    l.name = std::string(b.substr(at + 46, n));
    at += 46 + n + x + c;
    if (l.compressed == 0xFFFFFFFF || l.size == 0xFFFFFFFF || local == 0xFFFFFFFF) {
      out.push_back(std::move(l));
      continue;
    }
    if (local + 30 <= cdAt && b.compare(local, 4, "PK\x03\x04") == 0) {
      std::uint64_t data = local + 30 + le16(b, local + 26) + le16(b, local + 28);
      if (data + l.compressed <= cdAt) {
        l.data = data;
        l.found = true;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

// A raw deflate stream inflated into exactly `size` bytes, which must end it.
Result<std::string> inflateExactly(std::string_view in, std::uint64_t size, std::string_view name) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Fail(Sprintf("zip %s: inflate failed", name));
  std::string out;
  int rc = Z_OK;
  out.resize_and_overwrite(size, [&](char* p, std::size_t n) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.next_out = reinterpret_cast<Bytef*>(p);
    std::size_t inLeft = in.size(), outLeft = n;
    // zlib counts in 32-bit pieces; go on while a piece moved something.
    while (true) {
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(inLeft, 1u << 30));
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(outLeft, 1u << 30));
      uInt beforeIn = z.avail_in, beforeOut = z.avail_out;
      rc = inflate(&z, Z_FINISH);
      std::size_t usedIn = beforeIn - z.avail_in, madeOut = beforeOut - z.avail_out;
      inLeft -= usedIn;
      outLeft -= madeOut;
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
      if (usedIn == 0 && madeOut == 0) break;
    }
    return n - outLeft;
  });
  bool whole = rc == Z_STREAM_END && out.size() == size;
  inflateEnd(&z);
  if (!whole) return Fail(Sprintf("zip %s: the compressed data is damaged", name));
  return out;
}

bool crcMatches(std::string_view data, std::uint32_t want) {
  return crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()) == want;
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
  // Entries that libzip and the hand-read directory agree on, stored or
  // deflated and not encrypted, are later read straight from the bytes.
  Result<void> Index() {
    auto za = openArchive(bytes_);
    if (!za) return Fail(za.error());
    std::vector<Located> located = locate(bytes_);
    zip_int64_t n = zip_get_num_entries(*za, 0);
    if (located.size() != static_cast<std::size_t>(n)) located.clear();
    entries_.reserve(static_cast<std::size_t>(n));
    for (zip_int64_t i = 0; i < n; ++i) {
      auto index = static_cast<zip_uint64_t>(i);
      const char* name = zip_get_name(*za, index, ZIP_FL_ENC_RAW);
      if (name == nullptr) continue;
      std::string_view s(name);
      if (s.empty() || s.back() == '/') continue;  // folders hold no bytes
      if (index_.contains(s)) continue;
      auto e = std::make_unique<Entry>();
      e->index = index;
      zip_stat_t st;
      zip_stat_init(&st);
      if (!located.empty() && zip_stat_index(*za, index, ZIP_FL_ENC_RAW, &st) == 0) {
        const Located& l = located[index];
        bool agree =
            l.found && l.name == s && (st.valid & ZIP_STAT_SIZE) &&
            (st.valid & ZIP_STAT_COMP_SIZE) && (st.valid & ZIP_STAT_COMP_METHOD) &&
            (st.valid & ZIP_STAT_CRC) && st.size == l.size && st.comp_size == l.compressed &&
            st.comp_method == l.method && st.crc == l.crc && (l.flags & 1) == 0 &&
            (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE);
        bool stored = l.method == ZIP_CM_STORE && l.size == l.compressed;
        // Deflate cannot grow data more than about 1032 times.
        bool deflated = l.method == ZIP_CM_DEFLATE && l.size <= l.compressed * 1032 + 64;
        if (agree && (stored || deflated)) e->direct = l;
      }
      entries_.push_back(std::move(e));
      index_.try_emplace(std::string(s), entries_.back().get());
    }
    idle_.push_back(*za);
    return Ok();
  }

  Result<File> Open(std::string_view name) const override {
    return OpenAtMost(name, kMaxFileBytes);
  }

  Result<File> OpenAtMost(std::string_view name, std::uint64_t limit) const override {
    if (!ValidName(name)) return Fail(ErrNoFile);
    auto it = index_.find(name);
    if (it == index_.end()) return Fail(ErrNoFile);
    const Entry& e = *it->second;
    if (e.direct) {
      // Its size is checked against the data's own end as it inflates.
      if (e.direct->size > limit) return Fail(Errorf("zip %w", TooLarge(name, limit)));
      return readDirect(e, name);
    }
    auto za = take();
    if (!za) return Fail(za.error());
    auto body = readEntry(*za, e.index, name, limit);
    give(*za);
    if (!body) return Fail(body.error());
    return File(std::move(*body));
  }

  Result<std::string> ReadFile(std::string_view name) const override {
    auto f = Open(name);
    if (!f) return Fail(f.error());
    return std::move(*f).Take();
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

  struct Entry {
    zip_uint64_t index = 0;
    std::optional<Located> direct;
    // A stored entry's bytes never change, so its CRC is checked once:
    // 0 not yet, 1 good, 2 bad.
    mutable std::atomic<int> checked{0};
  };

  Result<File> readDirect(const Entry& e, std::string_view name) const {
    const Located& l = *e.direct;
    std::string_view raw = bytes_.substr(l.data, l.compressed);
    if (l.method == ZIP_CM_STORE) {
      int state = e.checked.load(std::memory_order_acquire);
      if (state == 0) {
        state = crcMatches(raw, l.crc) ? 1 : 2;
        e.checked.store(state, std::memory_order_release);
      }
      if (state != 1) return Fail(Sprintf("zip %s: CRC error", name));
      return File::View(raw);
    }
    auto out = inflateExactly(raw, l.size, name);
    if (!out) return Fail(out.error());
    if (!crcMatches(*out, l.crc)) return Fail(Sprintf("zip %s: CRC error", name));
    return File(std::move(*out));
  }

  std::string owned_;
  std::string_view bytes_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::unordered_map<std::string, const Entry*, Hash, std::equal_to<>> index_;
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
