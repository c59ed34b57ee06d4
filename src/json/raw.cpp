#include "json/raw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "base/utf8.h"
#include "json/json.h"

namespace velkora::json::raw {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes a string literal must look at one by one: the quote, the
// backslash and the controls. In the word of eight bytes at p, the high bit of
// each such byte's lane is set. Bits above a set one may be set falsely (a
// borrow), never below it, so the lowest set bit marks the first such byte.
std::uint64_t specials(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101U;
  constexpr std::uint64_t highs = 0x8080808080808080U;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t slash = w ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w)) & highs;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELKORA_RAW_AVX2 1
// The bytes of the 32 at `at` that a string literal must look at.
__attribute__((target("avx2"))) inline __m256i hitsAVX2(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                         _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v));
}

// Plain runs from p[i] on skipped 128 bytes at a time, on processors that
// have AVX2: where the first block with a byte to look at begins, or where
// fewer than 128 bytes are left.
__attribute__((target("avx2"))) std::size_t skipBlocksAVX2(const char* p, std::size_t i,
                                                           std::size_t n) {
  while (i + 128 <= n) {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(hitsAVX2(p + i), hitsAVX2(p + i + 32)),
                        _mm256_or_si256(hitsAVX2(p + i + 64), hitsAVX2(p + i + 96)));
    if (!_mm256_testz_si256(any, any)) break;
    i += 128;
  }
  return i;
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// The first byte from s[i] on that a string literal must look at, or where
// too few bytes are left to take a word at a time. Most strings are short and
// end within their first sixteen bytes; long texts are most of a kept page,
// and their plain runs are skipped many bytes at a time.
std::size_t skipPlain(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  auto hitsAt = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                        _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
  };
  if (i + 16 <= n) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hitsAt(i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#if defined(VELKORA_RAW_AVX2)
  if (i + 128 <= n && haveAVX2()) i = skipBlocksAVX2(p, i, n);
#endif
  // Four blocks are tested with one branch; the block that hit is found after.
  while (i + 64 <= n) {
    const __m128i any = _mm_or_si128(_mm_or_si128(hitsAt(i), hitsAt(i + 16)),
                                     _mm_or_si128(hitsAt(i + 32), hitsAt(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= n) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hitsAt(i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    const std::uint64_t hits = specials(p + i);
    if (hits == 0) {
      i += 8;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      i += static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    }
    return i;
  }
  return i;
}

// The end of the string literal that starts at s[i] ('"'), or npos. With
// kEscapes, `*escaped` is set when the literal holds an escape.
template <bool kEscapes = false>
std::size_t scanString(std::string_view s, std::size_t i, bool* escaped = nullptr) {
  ++i;
  while (i < s.size()) {
    i = skipPlain(s, i);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if constexpr (kEscapes) *escaped = true;
      if (i + 1 >= s.size()) return std::string_view::npos;
      const char e = s[i + 1];
      if (e == 'u') {
        if (i + 6 > s.size()) return std::string_view::npos;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          if (!isHex(s[k])) return std::string_view::npos;
        }
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return std::string_view::npos;
      }
      i += 2;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

std::size_t scanNumber(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && isDigit(s[i])) ++i;
  } else {
    return std::string_view::npos;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  return i;
}

std::size_t scanWord(std::string_view s, std::size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word ? i + word.size() : std::string_view::npos;
}

// The containers open in a scan, one byte each ('{' or '['): the first few
// are held in place, so that most values are scanned without an allocation.
class openStack {
 public:
  void push_back(char c) {
    if (n_ < kInPlace) {
      inPlace_[n_] = c;
    } else {
      more_.push_back(c);
    }
    ++n_;
  }
  void pop_back() {
    --n_;
    if (n_ >= kInPlace) more_.pop_back();
  }
  char back() const { return n_ <= kInPlace ? inPlace_[n_ - 1] : more_.back(); }
  bool empty() const { return n_ == 0; }

 private:
  static constexpr std::size_t kInPlace = 64;
  std::array<char, kInPlace> inPlace_;
  std::vector<char> more_;
  std::size_t n_ = 0;
};

// Scans one value starting at s[i] (no leading white space) and returns its
// end, or npos. When `out` is given, the value is appended to it compacted;
// when `spaced` is given, it is set when the value holds white space to drop.
std::size_t scanValue(std::string_view s, std::size_t i, std::string* out, bool* spaced = nullptr) {
  openStack open;
  // Touching pieces are gathered and appended as one run: a value without
  // white space is copied whole.
  const bool track = out != nullptr || spaced != nullptr;
  std::size_t runFrom = i, runTo = i;
  auto emit = [&](std::size_t from, std::size_t to) {
    if (!track) return;
    if (from != runTo) {
      if (out) out->append(s.substr(runFrom, runTo - runFrom));
      if (spaced) *spaced = true;
      runFrom = from;
    }
    runTo = to;
  };
  enum class Want { Value, AfterValue };
  Want want = Want::Value;
  while (true) {
    if (want == Want::Value) {
      if (i >= s.size()) return std::string_view::npos;
      const char c = s[i];
      std::size_t end;
      if (c == '{' || c == '[') {
        emit(i, i + 1);
        open.push_back(c);
        i = skipSpace(s, i + 1);
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          emit(i, i + 1);
          open.pop_back();
          ++i;
          want = Want::AfterValue;
          continue;
        }
        if (c == '{') {
          if (i >= s.size() || s[i] != '"') return std::string_view::npos;
          end = scanString(s, i);
          if (end == std::string_view::npos) return end;
          emit(i, end);
          i = skipSpace(s, end);
          if (i >= s.size() || s[i] != ':') return std::string_view::npos;
          emit(i, i + 1);
          i = skipSpace(s, i + 1);
        }
        continue;
      }
      if (c == '"') {
        end = scanString(s, i);
      } else if (c == '-' || isDigit(c)) {
        end = scanNumber(s, i);
      } else if (c == 't') {
        end = scanWord(s, i, "true");
      } else if (c == 'f') {
        end = scanWord(s, i, "false");
      } else if (c == 'n') {
        end = scanWord(s, i, "null");
      } else {
        return std::string_view::npos;
      }
      if (end == std::string_view::npos) return end;
      emit(i, end);
      i = end;
      want = Want::AfterValue;
      continue;
    }
    if (open.empty()) {
      if (out) out->append(s.substr(runFrom, runTo - runFrom));
      return i;
    }
    i = skipSpace(s, i);
    if (i >= s.size()) return std::string_view::npos;
    const char close = open.back() == '{' ? '}' : ']';
    if (s[i] == close) {
      emit(i, i + 1);
      open.pop_back();
      ++i;
      continue;
    }
    if (s[i] != ',') return std::string_view::npos;
    emit(i, i + 1);
    i = skipSpace(s, i + 1);
    if (open.back() == '{') {
      if (i >= s.size() || s[i] != '"') return std::string_view::npos;
      const std::size_t end = scanString(s, i);
      if (end == std::string_view::npos) return end;
      emit(i, end);
      i = skipSpace(s, end);
      if (i >= s.size() || s[i] != ':') return std::string_view::npos;
      emit(i, i + 1);
      i = skipSpace(s, i + 1);
    }
    want = Want::Value;
  }
}

// Reads the members of the object at text[i] ('{'), each value checked as it
// is split off: `onMember(key, at)` is given each key's literal (quotes
// included) and where its value begins, and gives where the value ends (npos
// when it does not read). The position after the object, or npos.
template <class OnMember>
std::size_t forMembers(std::string_view text, std::size_t i, OnMember&& onMember) {
  const std::size_t n = text.size();
  i = skipSpace(text, i + 1);
  if (i < n && text[i] == '}') return i + 1;
  while (true) {
    if (i >= n || text[i] != '"') return std::string_view::npos;
    const std::size_t keyEnd = scanString(text, i);
    if (keyEnd == std::string_view::npos) return keyEnd;
    const std::string_view key = text.substr(i, keyEnd - i);
    i = skipSpace(text, keyEnd);
    if (i >= n || text[i] != ':') return std::string_view::npos;
    i = skipSpace(text, i + 1);
    const std::size_t valueEnd = onMember(key, i);
    if (valueEnd == std::string_view::npos) return valueEnd;
    i = skipSpace(text, valueEnd);
    if (i >= n) return std::string_view::npos;
    if (text[i] == '}') return i + 1;
    if (text[i] != ',') return std::string_view::npos;
    i = skipSpace(text, i + 1);
  }
}

// The same for the elements of the array at text[i] ('['): `onElement(at)`
// gives where the element that begins at `at` ends.
template <class OnElement>
std::size_t forElements(std::string_view text, std::size_t i, OnElement&& onElement) {
  const std::size_t n = text.size();
  i = skipSpace(text, i + 1);
  if (i < n && text[i] == ']') return i + 1;
  while (true) {
    const std::size_t valueEnd = onElement(i);
    if (valueEnd == std::string_view::npos) return valueEnd;
    i = skipSpace(text, valueEnd);
    if (i >= n) return std::string_view::npos;
    if (text[i] == ']') return i + 1;
    if (text[i] != ',') return std::string_view::npos;
    i = skipSpace(text, i + 1);
  }
}

// Whether `text` holds exactly one container, opening with `open`, that
// `read` reads from its first byte.
template <class Read>
bool whole(std::string_view text, char open, Read&& read) {
  const std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != open) return false;
  const std::size_t end = read(i);
  return end != std::string_view::npos && skipSpace(text, end) == text.size();
}

// Scans the value at s[i] as scanValue does, where only a container can
// hold white space to drop: most members are texts and numbers.
std::size_t scanMember(std::string_view s, std::size_t i, bool& spaced) {
  if (i >= s.size()) return std::string_view::npos;
  switch (s[i]) {
    case '"':
      return scanString(s, i);
    case '{':
    case '[':
      return scanValue(s, i, nullptr, &spaced);
    case 't':
      return scanWord(s, i, "true");
    case 'f':
      return scanWord(s, i, "false");
    case 'n':
      return scanWord(s, i, "null");
    default:
      return scanNumber(s, i);
  }
}

struct RawMember {
  std::string_view key;  // the literal, quotes included
  std::string_view value;
};

// The top-level members of an object, in order; absent when `text` is not
// exactly one object. One pass: each value is checked as it is split off.
std::optional<std::vector<RawMember>> members(std::string_view text) {
  std::vector<RawMember> out;
  const bool read = whole(text, '{', [&](std::size_t i) {
    return forMembers(text, i, [&](std::string_view key, std::size_t at) {
      const std::size_t end = scanValue(text, at, nullptr);
      if (end != std::string_view::npos) out.push_back({key, text.substr(at, end - at)});
      return end;
    });
  });
  if (!read) return std::nullopt;
  return out;
}

// The decoded text of a key or string literal already scanned whole. A plain
// ASCII literal reads as itself; anything else goes through the full decoder,
// which also refuses broken UTF-8 and lone surrogates.
std::optional<std::string> decodeScanned(std::string_view literal) {
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  if (std::all_of(inner.begin(), inner.end(),
                  [](char c) { return c != '\\' && static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(inner);
  }
  auto parsed = Parse(literal);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

// Reads the members of the object at text[i] into `out` as Fields reads
// them: the position after the object, or npos. `decoded` is cleared when a
// key does not decode.
std::size_t readFields(std::string_view text, std::size_t i, std::vector<Field>& out,
                       bool& decoded) {
  return forMembers(text, i, [&](std::string_view key, std::size_t at) {
    bool spaced = false;
    const std::size_t end = scanMember(text, at, spaced);
    if (end == std::string_view::npos) return end;
    auto k = decodeScanned(key);
    decoded = decoded && k.has_value();
    out.push_back({k ? std::move(*k) : std::string(), text.substr(at, end - at), !spaced});
    return end;
  });
}

// A key's first eight bytes as a number, zero past its end: where two keys'
// numbers differ, they order the keys as std::string orders them.
std::uint64_t keyPrefix(std::string_view key) {
  std::uint64_t n = 0;
  if (key.size() >= sizeof n) {
    std::memcpy(&n, key.data(), sizeof n);
    if constexpr (std::endian::native == std::endian::little) n = __builtin_bswap64(n);
    return n;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    n |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  }
  return n;
}

// Whether `text` goes out between quotes as it stands: ASCII without
// controls, quotes or backslashes. Looked at many bytes at a time, without a
// branch for each byte: the new texts are mostly plain.
bool plainText(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  auto plainBlock = [p](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
    // The high bit of a byte past ASCII is its own mark.
    return (_mm_movemask_epi8(special) | _mm_movemask_epi8(v)) == 0;
  };
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (!plainBlock(i)) return false;
    }
    // The last bytes are looked at in a block that overlaps the one before.
    return i == n || plainBlock(n - 16);
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (specials(p + i) != 0 || (w & 0x8080808080808080U) != 0) return false;
  }
  bool plain = true;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    plain &= c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
  return plain;
}

bool keyMatches(std::string_view key, std::string_view wanted) {
  if (key == wanted) return true;
  // Keys of ASCII alone fold as their ASCII letters do, and most keys are.
  auto ascii = [](std::string_view t) {
    unsigned char all = 0;
    for (const char c : t) all |= static_cast<unsigned char>(c);
    return all < 0x80;
  };
  if (key.size() != wanted.size()) {
    return !ascii(key) || !ascii(wanted) ? utf8::EqualFold(key, wanted) : false;
  }
  if (!ascii(key) || !ascii(wanted)) return utf8::EqualFold(key, wanted);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (lower(key[i]) != lower(wanted[i])) return false;
  }
  return true;
}

// A key as a string literal, straight into `out` when nothing in it needs an
// escape (as most keys), else as Quote writes it.
void appendKey(std::string& out, std::string_view key) {
  // Quote writes a plain text (0x7f too) as it stands between its quotes.
  if (!plainText(key)) {
    out += Quote(key);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + key.size() + 2);
  char* w = out.data() + at;
  w[0] = '"';
  std::memcpy(w + 1, key.data(), key.size());
  w[key.size() + 1] = '"';
}

// Writes objects as Rewrite does: the members and then the changes, in order,
// sorted by key, the last of each key standing, as if each were written into
// a map in turn. Its list of entries is kept from one object to the next.
class objectWriter {
 public:
  // Writes the object of `fields` with `changes` laid over it into `out`.
  // With `list`, a member `listKey` whose value `list` writes comes between
  // the fields and the changes.
  Result<void> write(std::string& out, std::span<const Field> fields,
                     std::span<const Change> changes,
                     const std::function<Result<void>(std::string&)>* list = nullptr,
                     std::string_view listKey = {}) {
    entries_.clear();
    for (const Field& f : fields) {
      entries_.push_back({f.key, f.value, f.compact ? how::asIs : how::compacted});
    }
    if (list != nullptr) entries_.push_back({listKey, {}, how::list});
    for (const Change& change : changes) {
      if (!change.value) {
        entries_.push_back({change.key, {}, how::removed});
        continue;
      }
      // Every new value is checked, also one that a later change puts out;
      // only one that holds white space is compacted, as it is written.
      const std::string_view v = *change.value;
      const std::size_t start = skipSpace(v, 0);
      bool spaced = false;
      const std::size_t end = scanMember(v, start, spaced);
      if (end == std::string_view::npos || skipSpace(v, end) != v.size()) {
        return Fail("json: a new member is not valid JSON");
      }
      entries_.push_back(
          {change.key, v.substr(start, end - start), spaced ? how::compacted : how::asIs});
    }
    sort();
    out += '{';
    bool first = true;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      if (e + 1 < entries_.size() && entries_[e + 1].key == entries_[e].key) continue;
      const entry& en = entries_[e];
      if (en.write == how::removed) continue;
      if (!first) out += ',';
      first = false;
      appendKey(out, en.key);
      out += ':';
      switch (en.write) {
        case how::asIs:
          out += en.value;
          break;
        case how::compacted:
          if (scanValue(en.value, 0, &out) != en.value.size()) {
            return Fail("json: the body is not a JSON object");
          }
          break;
        case how::list:
          if (auto written = (*list)(out); !written) return Fail(written.error());
          break;
        case how::removed:
          break;
      }
    }
    out += '}';
    return Ok();
  }

 private:
  enum class how : std::uint8_t { asIs, compacted, removed, list };
  struct entry {
    std::string_view key;
    std::string_view value;  // raw JSON
    how write;
    std::uint64_t prefix = keyPrefix(key);
  };

  void sort() {
    const auto before = [](const entry& a, const entry& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : a.key < b.key;
    };
    if (entries_.size() > 32) {
      std::stable_sort(entries_.begin(), entries_.end(), before);
      return;
    }
    // Objects are mostly small: a stable insertion sort, with no buffer to
    // allocate as stable_sort would for every one of them.
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (!before(entries_[i], entries_[i - 1])) continue;
      const entry e = entries_[i];
      std::size_t j = i;
      for (; j > 0 && before(e, entries_[j - 1]); --j) entries_[j] = entries_[j - 1];
      entries_[j] = e;
    }
  }

  std::vector<entry> entries_;
};

// The bytes that a rewrite of `fields` with `changes` takes, about.
std::size_t sizeOf(std::span<const Field> fields, std::span<const Change> changes) {
  std::size_t size = 2;
  for (const Field& f : fields) size += f.key.size() + f.value.size() + 4;
  for (const Change& c : changes) size += c.key.size() + (c.value ? c.value->size() : 0) + 4;
  return size;
}

}  // namespace

bool Valid(std::string_view text) {
  const std::size_t i = skipSpace(text, 0);
  const std::size_t end = scanValue(text, i, nullptr);
  return end != std::string_view::npos && skipSpace(text, end) == text.size();
}

std::optional<std::size_t> ValueEnd(std::string_view text) {
  const std::size_t end = scanValue(text, skipSpace(text, 0), nullptr);
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t i = skipSpace(text, 0);
  const std::size_t end = scanValue(text, i, &out);
  if (end == std::string_view::npos || skipSpace(text, end) != text.size()) {
    return std::string(text);
  }
  return out;
}

std::optional<std::string> Unquote(std::string_view literal) {
  if (literal.empty() || literal[0] != '"' || scanString(literal, 0) != literal.size()) {
    return std::nullopt;
  }
  return decodeScanned(literal);
}

std::optional<std::string_view> Member(std::string_view text, std::string_view key) {
  auto list = members(text);
  if (!list) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& m : *list) {
    auto k = decodeScanned(m.key);
    if (k && keyMatches(*k, key)) found = m.value;
  }
  return found;
}

std::optional<std::vector<Field>> Fields(std::string_view text) {
  std::vector<Field> out;
  bool decoded = true;
  if (!whole(text, '{', [&](std::size_t i) { return readFields(text, i, out, decoded); }) ||
      !decoded) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string_view> Find(std::span<const Field> fields, std::string_view key) {
  std::optional<std::string_view> found;
  for (const Field& f : fields) {
    if (keyMatches(f.key, key)) found = f.value;
  }
  return found;
}

std::optional<std::vector<std::string_view>> Elements(std::string_view text) {
  std::vector<std::string_view> out;
  const bool read = whole(text, '[', [&](std::size_t i) {
    return forElements(text, i, [&](std::size_t at) {
      const std::size_t end = scanValue(text, at, nullptr);
      if (end != std::string_view::npos) out.push_back(text.substr(at, end - at));
      return end;
    });
  });
  if (!read) return std::nullopt;
  return out;
}

Result<std::string> Rewrite(std::string_view text, std::span<const Change> changes) {
  auto fields = Fields(text);
  if (!fields) return Fail("json: the body is not a JSON object");
  return Rewrite(*fields, changes);
}

Result<std::string> Rewrite(std::span<const Field> fields, std::span<const Change> changes) {
  std::string result;
  result.reserve(sizeOf(fields, changes));
  objectWriter writer;
  if (auto written = writer.write(result, fields, changes); !written) return Fail(written.error());
  return result;
}

std::span<const Field> Listed::Element(std::size_t i) const {
  const std::size_t from = i == 0 ? 0 : ends[i - 1];
  return std::span<const Field>(members).subspan(from, ends[i] - from);
}

std::optional<Listed> ReadListed(std::string_view text, std::string_view list) {
  Listed out;
  bool decoded = true;
  // Whether the list member seen last is an array of objects whose keys all
  // decode: an earlier member of the same key is put out by it.
  bool listed = false;
  bool found = false;
  auto readList = [&](std::size_t at) -> std::size_t {
    out.members.clear();
    out.ends.clear();
    if (at >= text.size() || text[at] != '[') {
      listed = false;
      return scanValue(text, at, nullptr);
    }
    listed = true;
    return forElements(text, at, [&](std::size_t el) {
      if (el >= text.size() || text[el] != '{') {
        listed = false;
        return scanValue(text, el, nullptr);
      }
      const std::size_t end = readFields(text, el, out.members, listed);
      out.ends.push_back(out.members.size());
      return end;
    });
  };
  const bool read = whole(text, '{', [&](std::size_t i) {
    return forMembers(text, i, [&](std::string_view key, std::size_t at) {
      auto k = decodeScanned(key);
      decoded = decoded && k.has_value();
      std::string name = k ? std::move(*k) : std::string();
      const bool isList = k && keyMatches(name, list);
      bool spaced = false;
      const std::size_t end = isList ? readList(at) : scanMember(text, at, spaced);
      if (end == std::string_view::npos) return end;
      if (isList) {
        found = true;
        out.list = out.fields.size();
      }
      // The list is written anew; where it stays, it is compacted as it is written.
      out.fields.push_back({std::move(name), text.substr(at, end - at), !isList && !spaced});
      return end;
    });
  });
  if (!read || !decoded || !found || !listed) return std::nullopt;
  return out;
}

Result<std::string> Rewrite(const Listed& object, std::string_view key, const ElementChanges& each,
                            std::span<const Change> changes, std::size_t growth) {
  std::string result;
  result.reserve(sizeOf(object.fields, changes) + growth);
  objectWriter element;
  bool written = false;
  const std::function<Result<void>(std::string&)> list = [&](std::string& out) -> Result<void> {
    written = true;
    out += '[';
    for (std::size_t i = 0; i < object.Size(); ++i) {
      if (i > 0) out += ',';
      const std::span<const Field> fields = object.Element(i);
      if (auto done = element.write(out, fields, each(fields)); !done) return Fail(done.error());
    }
    out += ']';
    return Ok();
  };
  objectWriter page;
  if (auto done = page.write(result, object.fields, changes, &list, key); !done) {
    return Fail(done.error());
  }
  // A list that a later change puts out still fails where one of its
  // elements' changes does not read.
  if (!written) {
    std::string unused;
    if (auto done = list(unused); !done) return Fail(done.error());
  }
  return result;
}

// ---- The value tree.

namespace {

const Error errNotJSON("json: the body is not valid JSON");

// The decoded text of a literal already scanned as a string.
std::optional<std::string> decodeLiteral(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  return Unquote(literal);
}

// Reads a member's key and its colon at s[i]; the position after the colon, or npos.
std::size_t scanKey(std::string_view s, std::size_t i, std::string& key) {
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  const std::size_t end = scanString(s, i);
  if (end == std::string_view::npos) return end;
  auto k = decodeLiteral(s.substr(i, end - i));
  if (!k) return std::string_view::npos;
  key = std::move(*k);
  i = skipSpace(s, end);
  if (i >= s.size() || s[i] != ':') return std::string_view::npos;
  return i + 1;
}

// Sorts an object's members by key, keeping the later of equal keys.
void settle(std::vector<Value::Member>& members) {
  const auto before = [](const Value::Member& a, const Value::Member& b) {
    return a.first < b.first;
  };
  if (members.size() <= 32) {
    // Objects are mostly small: a stable insertion sort, with no buffer to
    // allocate as stable_sort would for every one of them.
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!before(members[i], members[i - 1])) continue;
      Value::Member m = std::move(members[i]);
      std::size_t j = i;
      for (; j > 0 && before(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), before);
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

}  // namespace

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value old(std::move(*this));
    kind = other.kind;
    raw = std::move(other.raw);
    items = std::move(other.items);
    members = std::move(other.members);
    other.kind = Kind::Null;
  }
  return *this;
}

Value::~Value() {
  if (items.empty() && members.empty()) return;
  std::vector<Value> pending;
  // Only containers are put aside; a leaf is freed where it stands, as it
  // holds nothing that could recurse.
  auto take = [&pending](Value& v) {
    auto keep = [&pending](Value& child) {
      if (!child.items.empty() || !child.members.empty()) pending.push_back(std::move(child));
    };
    for (auto& item : v.items) keep(item);
    for (auto& m : v.members) keep(m.second);
    v.items.clear();
    v.members.clear();
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

Value Value::Text(std::string_view text) {
  Value v;
  v.kind = Kind::String;
  v.raw = Quote(text);
  return v;
}

std::optional<std::string> Value::Str() const {
  if (kind != Kind::String) return std::nullopt;
  return decodeLiteral(raw);
}

Result<Value> DecodeFirst(std::string_view s) {
  struct Frame {
    Value v;
    std::string key;  // of the member being read, in an object
  };
  std::vector<Frame> stack;
  // The members or elements read so far of the open container at each depth:
  // reused from one container to the next, so that a container's own list is
  // allocated once, at its end, with its exact size.
  std::vector<std::vector<Value::Member>> members;
  std::vector<std::vector<Value>> items;
  std::size_t i = 0;
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size()) return Fail(errNotJSON);
    Value v;
    const char c = s[i];
    if (c == '{' || c == '[') {
      Frame f;
      f.v.kind = c == '{' ? Value::Kind::Object : Value::Kind::Array;
      i = skipSpace(s, i + 1);
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
        v = std::move(f.v);
      } else {
        if (c == '{') {
          i = scanKey(s, i, f.key);
          if (i == std::string_view::npos) return Fail(errNotJSON);
        }
        stack.push_back(std::move(f));
        if (members.size() < stack.size()) {
          members.resize(stack.size());
          items.resize(stack.size());
        }
        continue;
      }
    } else {
      std::size_t end = std::string_view::npos;
      if (c == '"') {
        end = scanString(s, i);
        v.kind = Value::Kind::String;
      } else if (c == 't' || c == 'f') {
        end = scanWord(s, i, c == 't' ? "true" : "false");
        v.kind = Value::Kind::Bool;
      } else if (c == 'n') {
        end = scanWord(s, i, "null");
      } else {
        end = scanNumber(s, i);
        v.kind = Value::Kind::Number;
      }
      if (end == std::string_view::npos) return Fail(errNotJSON);
      v.raw = std::string(s.substr(i, end - i));
      i = end;
    }
    // A whole value: hand it to the container that waits for it, closing
    // every container that ends with it.
    for (;;) {
      if (stack.empty()) return v;
      Frame& top = stack.back();
      const std::size_t depth = stack.size() - 1;
      const bool object = top.v.kind == Value::Kind::Object;
      if (object) {
        members[depth].emplace_back(std::move(top.key), std::move(v));
      } else {
        items[depth].push_back(std::move(v));
      }
      i = skipSpace(s, i);
      if (i >= s.size()) return Fail(errNotJSON);
      if (s[i] == ',') {
        ++i;
        if (object) {
          i = scanKey(s, i, top.key);
          if (i == std::string_view::npos) return Fail(errNotJSON);
        }
        break;
      }
      if (s[i] != (object ? '}' : ']')) return Fail(errNotJSON);
      ++i;
      if (object) {
        auto& read = members[depth];
        settle(read);
        top.v.members.assign(std::make_move_iterator(read.begin()),
                             std::make_move_iterator(read.end()));
        read.clear();
      } else {
        auto& read = items[depth];
        top.v.items.assign(std::make_move_iterator(read.begin()),
                           std::make_move_iterator(read.end()));
        read.clear();
      }
      v = std::move(top.v);
      stack.pop_back();
    }
  }
}

std::string Encode(const Value& root, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    switch (v.kind) {
      case Value::Kind::Array:
        out += '[';
        stack.push_back({&v, 0});
        break;
      case Value::Kind::Object:
        out += '{';
        stack.push_back({&v, 0});
        break;
      case Value::Kind::Null:
        out += v.raw.empty() ? std::string_view("null") : std::string_view(v.raw);
        break;
      default:
        out += v.raw;
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    const bool object = v.kind == Value::Kind::Object;
    const std::size_t n = object ? v.members.size() : v.items.size();
    if (f.next == n) {
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    const std::size_t at = f.next++;
    if (object) {
      appendKey(out, v.members[at].first);
      out += ':';
      open(v.members[at].second);
    } else {
      open(v.items[at]);
    }
  }
  return out;
}

// ---- The one-pass rewrite.

namespace {

// Whether a key literal without escapes is written again as it stands.
// Encode quotes the decoded key itself, which gives back such a literal
// unchanged unless it holds a byte past ASCII (controls, quotes and
// backslashes cannot stand in it unescaped).
bool keyAsItStands(std::string_view literal) {
  unsigned char all = 0;
  for (const char c : literal) all |= static_cast<unsigned char>(c);
  return all < 0x80;
}

// The end of the string literal at s[i] ('"') when it closes within the
// sixteen bytes after its quote, with nothing before to look at one by one,
// as most keys do; `ascii` then tells whether it holds ASCII alone. Absent
// (npos) for any other literal, which is then scanned whole.
std::size_t shortPlainLiteral(std::string_view s, std::size_t i, bool& ascii) {
#if defined(__SSE2__)
  if (i + 17 > s.size()) return std::string_view::npos;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 1));
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
  if (mask == 0) return std::string_view::npos;
  const auto k = static_cast<unsigned>(std::countr_zero(mask));
  if (s[i + 1 + k] != '"') return std::string_view::npos;
  ascii = (static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1U << k) - 1)) == 0;
  return i + k + 2;
#else
  (void)s;
  (void)i;
  (void)ascii;
  return std::string_view::npos;
#endif
}

// A new text quoted as Value::Text quotes it.
void appendText(std::string& out, std::string_view text) {
  if (!plainText(text)) {
    out += Quote(text);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

Value::Kind kindAt(char c) {
  switch (c) {
    case '{':
      return Value::Kind::Object;
    case '[':
      return Value::Kind::Array;
    case '"':
      return Value::Kind::String;
    case 't':
    case 'f':
      return Value::Kind::Bool;
    case 'n':
      return Value::Kind::Null;
    default:
      return Value::Kind::Number;
  }
}

}  // namespace

Result<Rewritten> RewriteSorted(std::string_view s, Rules& rules, int root, std::size_t reserve) {
  Rewritten result;
  std::string& out = result.text;
  out.reserve(reserve);
  // Most values follow their comma or colon at once.
  // The small steps below are taken for every token: they are kept inline.
  auto skip = [&s](std::size_t i) __attribute__((always_inline)) {
    while (i < s.size() && isSpace(s[i])) ++i;
    return i;
  };
  // Bytes of `s` that go out as they stand are gathered into one run and
  // appended at once: s[runFrom:runTo] is owed to `out`.
  std::size_t runFrom = 0, runTo = 0;
  // How many times `out` has parted from a plain copy of `s`: bytes left out,
  // bytes written anew, members put in another order. Where it stays the same
  // over a member, the member stands in `out` as it stands in `s`.
  std::size_t breaks = 0;
  auto flush = [&]() __attribute__((always_inline)) {
    out.append(s.data() + runFrom, runTo - runFrom);
    runFrom = runTo;
  };
  auto copy = [&](std::size_t from, std::size_t to) __attribute__((always_inline)) {
    if (from != runTo) {
      flush();
      runFrom = from;
      ++breaks;
    }
    runTo = to;
  };
  // Where the next byte will stand in `out`.
  auto at = [&]() __attribute__((always_inline)) {
    return out.size() + (runTo - runFrom);
  };
  // One member of an open object as written so far: its decoded key and
  // where its bytes (key, colon and value, no comma) stand in `out`.
  struct Member {
    std::string_view key;
    std::uint64_t prefix;  // keyPrefix of `key`
    std::size_t from, to;
    bool changed;
    // Whether the member's bytes are s[source:source + to - from]; where
    // not, where they were put aside while the object is put in order.
    bool verbatim;
    std::size_t source;
    std::size_t aside = 0;
  };
  // keyPrefix, read at once for a short key with eight bytes of `s` from its first.
  auto prefixOf = [&s](std::string_view key) {
    const auto at = reinterpret_cast<std::uintptr_t>(key.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
    if (key.size() >= 8 || at < begin || at - begin + 8 > s.size()) return keyPrefix(key);
    std::uint64_t n;
    std::memcpy(&n, key.data(), sizeof n);
    if constexpr (std::endian::native == std::endian::little) n = __builtin_bswap64(n);
    return key.empty() ? 0 : n & ~(~std::uint64_t{0} >> (8 * key.size()));
  };
  const auto before = [](const Member& a, const Member& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.key < b.key;
  };
  struct Frame {
    bool object;
    int state;
    std::size_t members;  // where this object's members begin in `open`
    std::size_t start;    // where its members begin in `out`
    bool changed = false;
    std::string_view key = {};  // of the member being read
    std::size_t memberFrom = 0;
    // Where the member being read begins in `s`, and `breaks` after its key
    // (one less when its key was written anew).
    std::size_t memberSource = 0;
    std::size_t memberBreaks = 0;
  };
  std::vector<Frame> stack;
  std::vector<Member> open;             // the members of every open object, innermost last
  std::vector<std::uint32_t> order;     // reused while an object is put in order
  std::string moved;                    // reused: the bytes of an object put in order
  std::deque<std::string> decodedKeys;  // keys that held escapes, decoded
  // Reads a key and its colon at s[i] and writes the key as Encode would:
  // the position after the colon, or npos.
  auto readKey = [&](std::size_t i, Frame& f) -> std::size_t {
    i = skip(i);
    if (i >= s.size() || s[i] != '"') return std::string_view::npos;
    bool escaped = false;
    bool ascii = false;
    std::size_t end = shortPlainLiteral(s, i, ascii);
    if (end == std::string_view::npos) {
      end = scanString<true>(s, i, &escaped);
      if (end == std::string_view::npos) return end;
      ascii = !escaped && keyAsItStands(std::string_view(s.data() + i, end - i));
    }
    const std::string_view literal(s.data() + i, end - i);
    f.memberFrom = at();
    f.memberSource = i;
    if (!escaped) {
      f.key = std::string_view(literal.data() + 1, literal.size() - 2);
      if (ascii) {
        copy(i, end);
        f.memberBreaks = breaks;
      } else {
        flush();
        appendKey(out, f.key);
        f.memberBreaks = breaks++;
      }
    } else {
      auto k = Unquote(literal);
      if (!k) return std::string_view::npos;
      f.key = decodedKeys.emplace_back(std::move(*k));
      flush();
      appendKey(out, f.key);
      f.memberBreaks = breaks++;
    }
    i = skip(end);
    if (i >= s.size() || s[i] != ':') return std::string_view::npos;
    copy(i, i + 1);
    return i + 1;
  };
  // Puts the members of the object `f` in order by key, the later of equal
  // keys standing, and gives whether a member that stands was changed.
  auto settleObject = [&](Frame& f) {
    const auto first = open.begin() + static_cast<std::ptrdiff_t>(f.members);
    bool inOrder = true;
    bool changed = false;
    for (auto m = first; m != open.end(); ++m) {
      changed = changed || m->changed;
      if (m != first && !before(*(m - 1), *m)) inOrder = false;
    }
    if (inOrder) return changed;
    // The members are put in order by their places in `open`.
    const std::span<Member> members(&*first, open.size() - f.members);
    order.resize(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    const auto placeBefore = [&](std::uint32_t a, std::uint32_t b) {
      return before(members[a], members[b]);
    };
    if (order.size() <= 32) {
      for (std::size_t i = 1; i < order.size(); ++i) {
        const std::uint32_t m = order[i];
        std::size_t j = i;
        for (; j > 0 && placeBefore(m, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = m;
      }
    } else {
      std::stable_sort(order.begin(), order.end(), placeBefore);
    }
    flush();
    // A member that stands as it stands in `s` is written again from there;
    // only the others are put aside first.
    moved.clear();
    for (Member& m : members) {
      if (m.verbatim) continue;
      m.aside = moved.size();
      moved.append(out, m.from, m.to - m.from);
    }
    ++breaks;
    // The object in order is never longer than it was: it is written over
    // itself.
    char* w = out.data() + f.start;
    changed = false;
    bool firstKept = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Member& m = members[order[i]];
      if (i + 1 < order.size() && members[order[i + 1]].key == m.key) {
        result.droppedChange = result.droppedChange || m.changed;
        continue;
      }
      changed = changed || m.changed;
      if (!firstKept) *w++ = ',';
      firstKept = false;
      const char* from = m.verbatim ? s.data() + m.source : moved.data() + m.aside;
      std::memcpy(w, from, m.to - m.from);
      w += m.to - m.from;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return changed;
  };
  std::string text;  // a replaced string's new text
  std::size_t i = 0;
  for (;;) {
    i = skip(i);
    if (i >= s.size()) return Fail(errNotJSON);
    const char c = s[i];
    const Value::Kind kind = kindAt(c);
    int state = root;
    // Numbers and words hold nothing to rewrite: their state is never asked.
    const bool asked =
        kind == Value::Kind::Object || kind == Value::Kind::Array || kind == Value::Kind::String;
    if (asked && !stack.empty()) {
      const Frame& parent = stack.back();
      state = rules.State(parent.state, parent.object ? &parent.key : nullptr, kind);
    }
    bool changed = false;
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      copy(i, i + 1);
      i = skip(i + 1);
      if (i < s.size() && s[i] == (object ? '}' : ']')) {
        copy(i, i + 1);
        ++i;
      } else {
        stack.push_back(Frame{object, state, open.size(), at()});
        if (object) {
          i = readKey(i, stack.back());
          if (i == std::string_view::npos) return Fail(errNotJSON);
        }
        continue;
      }
    } else {
      std::size_t end = std::string_view::npos;
      if (c == '"') {
        end = scanString(s, i);
      } else if (c == 't' || c == 'f') {
        end = scanWord(s, i, c == 't' ? "true" : "false");
      } else if (c == 'n') {
        end = scanWord(s, i, "null");
      } else {
        end = scanNumber(s, i);
      }
      if (end == std::string_view::npos) return Fail(errNotJSON);
      if (c == '"' && rules.Text(state, std::string_view(s.data() + i, end - i), text)) {
        flush();
        appendText(out, text);
        ++breaks;
        changed = true;
      } else {
        copy(i, end);
      }
      i = end;
    }
    // A whole value: hand it to the container that waits for it, closing
    // every container that ends with it.
    for (;;) {
      if (stack.empty()) {
        flush();
        result.changed = changed;
        return result;
      }
      Frame& top = stack.back();
      if (top.object) {
        open.push_back({top.key, prefixOf(top.key), top.memberFrom, at(), changed,
                        breaks == top.memberBreaks, top.memberSource});
      } else {
        top.changed = top.changed || changed;
      }
      i = skip(i);
      if (i >= s.size()) return Fail(errNotJSON);
      if (s[i] == ',') {
        copy(i, i + 1);
        ++i;
        if (top.object) {
          i = readKey(i, top);
          if (i == std::string_view::npos) return Fail(errNotJSON);
        }
        break;
      }
      if (s[i] != (top.object ? '}' : ']')) return Fail(errNotJSON);
      if (top.object) {
        changed = settleObject(top);
        open.resize(top.members);
      } else {
        changed = top.changed;
      }
      copy(i, i + 1);
      ++i;
      stack.pop_back();
    }
  }
}

}  // namespace velkora::json::raw
