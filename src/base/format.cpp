/*
 * Turns a format text and a list of arguments into a message. FormatArgs reads the text once from
 * left to right, fills a Directive for each % sequence and passes it with the next argument to
 * formatValue, which picks a formatter by the type held in the variant. Signs and zero fill are
 * put in there, and pad adds spaces afterwards. Mistakes in a format show up in the output, as in
 * %!d(MISSING), so a message still comes out. FormatFloat and FormatFixed use the same number
 * helpers as %v and %f.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace velkora {
namespace {

// One parsed % sequence. A width or precision of -1 means it was not given, which differs from 0:
// %.0f prints no decimals, while %f prints 6.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned v) {
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// The shortest scientific digits of d: mantissa digits without the point, and
// the decimal exponent of the first digit.
struct Digits {
  std::string digits;
  int exp = 0;
};

// Needs a finite d that is not negative: a sign would be dropped with the point, and an infinity
// has no e to split at. A negative precision asks for the shortest digits that read back as d;
// otherwise it is the number of digits after the first.
Digits scientificDigits(double d, int precision) {
  char buf[64];
  std::to_chars_result r =
      precision < 0
          ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, precision);
  std::string_view s(buf, r.ptr - buf);
  Digits out;
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') out.digits += c;
  }
  // atoi takes the sign in +06 or -05 but needs a terminated string, and to_chars writes no
  // terminator.
  out.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return out;
}

std::string expSuffix(int exp) {
  std::string out = exp < 0 ? "e-" : "e+";
  const int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// %g: shortest digits (or `precision` significant ones), exponent form when the
// exponent is below -4 or at least the precision (6 for the shortest form).
std::string formatG(double d, int precision, bool sharp) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  // The sign bit, unlike d < 0, also catches negative zero, which prints as -0.
  const bool neg = std::signbit(d);
  const double a = std::fabs(d);
  int eprec;
  Digits dg;
  if (precision < 0) {
    dg = scientificDigits(a, -1);
    eprec = 6;
  } else {
    if (precision == 0) precision = 1;
    // Rounding comes before the choice of form: 999.9 with precision 3 becomes 1.00e+03, so exp is
    // 3, not 2, and the result is 1e+03.
    dg = scientificDigits(a, precision - 1);
    eprec = precision;
  }
  // 2.0 with precision 3 gives digits 200, cut to 2; the # flag keeps them and prints 2.00. One
  // digit must stay, as zero itself is a single 0.
  if (!sharp) {
    while (dg.digits.size() > 1 && dg.digits.back() == '0') dg.digits.pop_back();
  }
  if (a == 0) dg.exp = 0;
  std::string out = neg ? "-" : "";
  if (dg.exp < -4 || dg.exp >= eprec) {
    out += dg.digits[0];
    if (dg.digits.size() > 1) {
      out += '.';
      out += dg.digits.substr(1);
    }
    out += expSuffix(dg.exp);
    return out;
  }
  if (dg.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dg.exp - 1), '0');
    out += dg.digits;
    return out;
  }
  // Digits that end before the point are filled up with zeros: 100 has digits 1 and exp 2, so
  // intLen is 3 and two zeros follow. For 123.5 the digits 1235 are split after the third.
  const std::size_t intLen = static_cast<std::size_t>(dg.exp) + 1;
  if (dg.digits.size() <= intLen) {
    out += dg.digits;
    out.append(intLen - dg.digits.size(), '0');
  } else {
    out += dg.digits.substr(0, intLen);
    out += '.';
    out += dg.digits.substr(intLen);
  }
  return out;
}

std::string formatE(double d, int precision) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific,
                         precision < 0 ? 6 : precision);
  return std::string(buf, r.ptr);
}

std::string formatF(double d, int precision) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed,
                         precision < 0 ? 6 : precision);
  // 512 bytes hold any double with 6 decimals, as the largest has 309 digits before the point. A
  // larger precision can outgrow them and gets a second try in a bigger buffer.
  if (r.ec != std::errc()) {
    std::string big(2048, '\0');
    auto r2 = std::to_chars(big.data(), big.data() + big.size(), d, std::chars_format::fixed,
                            precision < 0 ? 6 : precision);
    big.resize(r2.ptr - big.data());
    return big;
  }
  return std::string(buf, r.ptr);
}

// The cases follow the order of alternatives in FmtArg::Value; a change there must be matched
// here, in formatValue and in the test for index 6 in FormatArgs.
std::string typeName(const FmtArg::Value& v) {
  switch (v.index()) {
    case 1:
      return "string";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float64";
    case 5:
      return "bool";
    case 6:
      return "error";
    case 7:
      return "list";
    default:
      return "nil";
  }
}

std::string formatValue(const FmtArg::Value& v, const Directive& dir);

// Shows the value with plain %v, a verb that no held type rejects, so the call back into
// formatValue cannot come here again.
std::string badVerb(const FmtArg::Value& v, char verb) {
  Directive plain;
  plain.verb = 'v';
  return std::string("%!") + verb + "(" + typeName(v) + "=" + formatValue(v, plain) + ")";
}

std::string formatInt(std::int64_t n, std::uint64_t u, bool isSigned, const Directive& dir) {
  const bool neg = isSigned && n < 0;
  // Negated as unsigned, so the lowest 64-bit value, which has no positive counterpart as int64_t,
  // gives 9223372036854775808 without overflow.
  std::uint64_t mag =
      isSigned ? (neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n)) : u;
  int base = 10;
  if (dir.verb == 'x' || dir.verb == 'X') base = 16;
  if (dir.verb == 'o') base = 8;
  if (dir.verb == 'b') base = 2;
  // Base 2 needs up to 64 digits.
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (dir.verb == 'X') {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is the least number of digits: 7 with %.3d gives 007. Giving it turns the zero flag
  // off below, and any width left is filled with spaces by pad.
  if (dir.precision >= 0 && static_cast<int>(digits.size()) < dir.precision) {
    digits.insert(0, static_cast<std::size_t>(dir.precision) - digits.size(), '0');
  }
  std::string sign = neg ? "-" : (dir.plus ? "+" : (dir.space ? " " : ""));
  // Zeros go between sign and digits, so the sign counts towards the width: -42 with %05d needs 5
  // - 3 = 2 zeros and becomes -0042.
  if (dir.zero && !dir.minus && dir.precision < 0 && dir.width > 0) {
    const int pad = dir.width - static_cast<int>(sign.size() + digits.size());
    if (pad > 0) digits.insert(0, static_cast<std::size_t>(pad), '0');
  }
  return sign + digits;
}

std::string formatDouble(double d, const Directive& dir) {
  std::string s;
  switch (dir.verb) {
    case 'v':
    case 'g':
      s = formatG(d, dir.precision, dir.sharp);
      break;
    case 'G': {
      s = formatG(d, dir.precision, dir.sharp);
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (s == "+INF") s = "+Inf";
      if (s == "-INF") s = "-Inf";
      if (s == "NAN") s = "NaN";
      break;
    }
    case 'e':
      s = formatE(d, dir.precision);
      break;
    case 'f':
    case 'F':
      s = formatF(d, dir.precision);
      break;
    default:
      return badVerb(FmtArg::Value(d), dir.verb);
  }
  if (dir.plus && !s.empty() && s[0] != '-' && s[0] != '+') s.insert(0, "+");
  // Infinities and NaN are left for pad to fill with spaces.
  if (dir.zero && !dir.minus && dir.width > 0 && std::isfinite(d)) {
    const std::size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    const int pad = dir.width - static_cast<int>(s.size());
    if (pad > 0) s.insert(signLen, static_cast<std::size_t>(pad), '0');
  }
  return s;
}

std::string formatText(std::string_view s, const Directive& dir) {
  switch (dir.verb) {
    case 'v':
    case 's':
      if (dir.precision >= 0) {
        // The precision counts code points.
        std::size_t i = 0;
        // Next steps over at least one byte even when it is broken, so the loop ends, and a
        // character is not cut in half: %.4s keeps all 5 bytes of café.
        for (int n = 0; n < dir.precision && i < s.size(); ++n) utf8::Next(s, i);
        return std::string(s.substr(0, i));
      }
      return std::string(s);
    case 'q':
      return Quote(s);
    case 'x':
    case 'X': {
      std::string out;
      for (unsigned char c : s) appendHexByte(out, c);
      if (dir.verb == 'X') {
        for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return out;
    }
    default:
      return badVerb(FmtArg::Value(s), dir.verb);
  }
}

std::string formatValue(const FmtArg::Value& v, const Directive& dir) {
  switch (v.index()) {
    case 1:
      return formatText(std::get<1>(v), dir);
    case 2:
    case 3: {
      const bool isSigned = v.index() == 2;
      // std::get throws on an alternative that is not held, so only the matching one is read.
      const std::int64_t n = isSigned ? std::get<2>(v) : 0;
      const std::uint64_t u = isSigned ? 0 : std::get<3>(v);
      switch (dir.verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
          return formatInt(n, u, isSigned, dir);
        case 'c': {
          std::string out;
          utf8::Append(out, static_cast<char32_t>(isSigned ? n : static_cast<std::int64_t>(u)));
          return out;
        }
        case 'q': {
          std::string out;
          utf8::Append(out, static_cast<char32_t>(isSigned ? n : static_cast<std::int64_t>(u)));
          // Quote does the escaping, then its double quotes are swapped for single ones: 65
          // becomes 'A'.
          std::string q = Quote(out);
          return "'" + q.substr(1, q.size() - 2) + "'";
        }
        case 'g':
        case 'e':
        case 'f':
        case 'F':
        default:
          return badVerb(v, dir.verb);
      }
    }
    case 4:
      return formatDouble(std::get<4>(v), dir);
    case 5:
      if (dir.verb == 'v' || dir.verb == 't' || dir.verb == 's') {
        return std::get<5>(v) ? "true" : "false";
      }
      return badVerb(v, dir.verb);
    case 6:
      if (dir.verb == 'q') return Quote(std::get<6>(v)->Text());
      if (dir.verb == 'v' || dir.verb == 's' || dir.verb == 'w') return std::get<6>(v)->Text();
      return badVerb(v, dir.verb);
    case 7: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : std::get<7>(v)) {
        if (!first) out += ' ';
        first = false;
        // Each item gets the same directive, so verb, precision and zero fill apply inside the
        // brackets: %03d on 1 and 2 gives [001 002]. Space padding is applied later to the whole
        // list.
        out += formatValue(item.value(), dir);
      }
      out += ']';
      return out;
    }
    default:
      return "%!" + std::string(1, dir.verb) + "(<nil>)";
  }
}

// Width counts code points, not bytes, so accented text lines up. Text that was filled with zeros
// already has the full width and passes through.
std::string pad(std::string s, const Directive& dir) {
  if (dir.width < 0) return s;
  const auto n = static_cast<int>(utf8::Count(s));
  if (n >= dir.width) return s;
  const std::string fill(static_cast<std::size_t>(dir.width - n), ' ');
  return dir.minus ? s + fill : fill + s;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive dir;
    // A 0 here is a flag, so the width starts at the first digit from 1 to 9: %05d gives zero and
    // width 5.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-')
        dir.minus = true;
      else if (f == '+')
        dir.plus = true;
      else if (f == ' ')
        dir.space = true;
      else if (f == '0')
        dir.zero = true;
      else if (f == '#')
        dir.sharp = true;
      else
        break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      dir.width = (dir.width < 0 ? 0 : dir.width * 10) + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      dir.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        dir.precision = dir.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    dir.verb = format[i++];
    // %% takes no argument, so next stays put.
    if (dir.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += dir.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[next++];
    if (dir.verb == 'w') {
      if (arg.value().index() != 6) {
        out += badVerb(arg.value(), 'w');
        continue;
      }
      // The copy shares its node with the argument, which is what lets Is find the same sentinel
      // later. Without a list, %w merely prints the text.
      if (wrapped) wrapped->push_back(*std::get<6>(arg.value()));
    }
    out += pad(formatValue(arg.value(), dir), dir);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      Directive plain;
      plain.verb = 'v';
      out += typeName(args[k].value()) + "=" + formatValue(args[k].value(), plain);
    }
    out += ")";
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t cp = utf8::Next(s, i);
    // Next returns kInvalid both for a broken byte and for a well-formed replacement character;
    // ValidAt tells them apart, so that only the broken byte is written as \xff.
    if (cp == utf8::kInvalid && !utf8::ValidAt(s, start)) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (utf8::IsPrint(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHexByte(out, cp);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHexByte(out, cp >> 8);
      appendHexByte(out, cp & 0xFF);
    } else {
      out += "\\U";
      appendHexByte(out, cp >> 24);
      appendHexByte(out, (cp >> 16) & 0xFF);
      appendHexByte(out, (cp >> 8) & 0xFF);
      appendHexByte(out, cp & 0xFF);
    }
  }
  out += '"';
  return out;
}

std::string FormatFloat(double d) {
  return formatG(d, -1, false);
}

// A negative precision means 6 decimals.
std::string FormatFixed(double d, int precision) {
  return formatF(d, precision);
}

}  // namespace velkora
