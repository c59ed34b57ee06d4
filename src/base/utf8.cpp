/*
 * Reads and writes UTF-8 and answers questions about single code points. Next is the decoder that
 * the loops here rely on: it moves the index forward by at least one byte, so they end on broken
 * input too. Because kInvalid is also the value of a properly encoded replacement character,
 * functions that must keep broken bytes ask ValidAt as well. encode is the writing side. Case and
 * category data come from ICU, with a table for the lower case of code points below 0x800.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>

#include <array>

namespace velkora::utf8 {

// Needs i < s.size(). A failure moves on by one byte, not by the length the first byte promised,
// so the bytes after it are tried again and a good character there is not lost.
char32_t Next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length: E0 80 80 decodes to 0, below 0x800, and is refused
  // as an overlong form.
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  if (i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // ED A0 80 decodes to the surrogate 0xD800 and F4 90 80 80 to 0x110000; neither is a character.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

bool ValidAt(std::string_view s, std::size_t i) {
  std::size_t j = i;
  const char32_t cp = Next(s, j);
  // A failure moves j by 1, the real character by 3.
  return cp != kInvalid || (j - i == 3 && s.substr(i, 3) == "\xEF\xBF\xBD");
}

namespace {

// The UTF-8 encoding of cp at p (kInvalid for a surrogate or out-of-range
// value); the end of what was written.
char* encode(char* p, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kInvalid;
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

}  // namespace

void Append(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode(bytes, cp));
}

std::size_t Count(std::string_view s) {
  std::size_t n = 0;
  // A broken byte counts as one.
  for (std::size_t i = 0; i < s.size(); ++n) Next(s, i);
  return n;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view Trim(std::string_view s) {
  // start equal to s.size() means nothing but space so far; end is one past the last other
  // character. The result is a view into s and lives no longer than its text.
  std::size_t start = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!IsSpace(Next(s, i))) {
      if (start == s.size()) start = at;
      end = i;
    }
  }
  return start == s.size() ? std::string_view() : s.substr(start, end - start);
}

namespace {

// Maps one code point to one code point, so ß, whose full upper case is two letters, stays as it
// is. Broken bytes are copied unchanged.
template <class Map>
std::string mapEach(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t cp = Next(s, i);
    if (cp == kInvalid && !ValidAt(s, start)) {
      out += s[start];
      continue;
    }
    Append(out, static_cast<char32_t>(map(static_cast<UChar32>(cp))));
  }
  return out;
}

// The simple lower-case mapping of the code points of one and two bytes,
// looked up rather than asked of ICU: nearly every typed text is made of
// them. Built on first use, so that a table another file builds at start can
// already lower its texts.
const std::array<char32_t, 0x800>& lowerTwoBytes() {
  static const std::array<char32_t, 0x800> table = [] {
    std::array<char32_t, 0x800> t{};
    for (char32_t cp = 0; cp < t.size(); ++cp) {
      t[cp] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    }
    return t;
  }();
  return table;
}

}  // namespace

char32_t ToLower(char32_t cp) {
  if (cp < 0x800) return lowerTwoBytes()[cp];
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

// s must not point into out, whose storage may move as it grows.
void AppendLower(std::string& out, std::string_view s) {
  const auto& two = lowerTwoBytes();
  const std::size_t at = out.size();
  // The lower case never takes more than twice the bytes: an ASCII character
  // stays one byte, an invalid byte is kept, and a code point of two bytes
  // or more becomes at most four.
  out.resize_and_overwrite(at + 2 * s.size(), [&](char* buf, std::size_t) {
    char* p = buf + at;
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        *p++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
        ++i;
        continue;
      }
      // The same test Next makes for two bytes, done in place; the index is at most 0x7FF, the
      // table's last entry. The result may be longer: U+023A becomes U+2C65, three bytes.
      if (b >= 0xC2 && b <= 0xDF && i + 1 < n &&
          (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
        p = encode(p, two[((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)]);
        i += 2;
        continue;
      }
      const std::size_t start = i;
      const char32_t cp = Next(s, i);
      if (cp == kInvalid && !ValidAt(s, start)) {
        *p++ = s[start];
        continue;
      }
      p = encode(p, ToLower(cp));
    }
    return static_cast<std::size_t>(p - buf);
  });
}

std::string Lower(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

std::string Upper(std::string_view s) {
  return mapEach(s, [](UChar32 c) { return u_toupper(c); });
}

bool IsLetter(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

// Folding joins forms that lower case keeps apart, such as the two small sigmas.
char32_t Fold(char32_t cp) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::size_t ai = i, bj = j;
    const char32_t ca = Next(a, i);
    const char32_t cb = Next(b, j);
    // Different broken bytes both read as kInvalid, so the raw bytes decide: FF and FE are not
    // equal.
    if (ca == kInvalid || cb == kInvalid) {
      if (a.substr(ai, i - ai) != b.substr(bj, j - bj)) return false;
      continue;
    }
    if (ca != cb && Fold(ca) != Fold(cb)) return false;
  }
  // If one text ended first, it is only a prefix of the other.
  return i == a.size() && j == b.size();
}

// The ASCII space is the one space that counts as printable; others, and control, format,
// private-use and unassigned code points, fall to default, so Quote escapes them.
bool IsPrint(char32_t cp) {
  if (cp == 0x20) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace velkora::utf8
