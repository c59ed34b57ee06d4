/*
 * Appends a dataset to one growing string, with no tree built in between. compactJSON starts the
 * text and hands the tables to list, which writes brackets and commas and calls the writer it was
 * given for each element; table, row and value nest this way down to the cells. text does the
 * quoting, and compactNumber picks the form of a number.
 */
#include "qbank/compact_json.h"

#include <charconv>
#include <cmath>

namespace velkora::qbank {

using namespace practical;

namespace {

void text(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char the bytes of UTF-8 sequences would be negative and pass
    // the c < 0x20 test below.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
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
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      // Two hex digits are enough, as c is below 0x80 here: '<' is 0x3C and gives 003c.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void value(std::string& out, const Any& a) {
  switch (a.kind) {
    case Any::Kind::Null:
      out += "null";
      return;
    case Any::Kind::Bool:
      out += a.boolean ? "true" : "false";
      return;
    case Any::Kind::Number:
      out += compactNumber(a.number);
      return;
    case Any::Kind::Text:
      text(out, a.text);
      return;
    case Any::Kind::Raw:
      // Copied with no quoting or escaping, so the text must already be compact JSON.
      out += a.text;
      return;
  }
}

template <class T, class F>
void list(std::string& out, const List<T>& l, F each) {
  // Absent and empty differ: null for the first, [] for the second.
  if (l.Absent()) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += ',';
    each(out, l[i]);
  }
  out += ']';
}

void column(std::string& out, const DataColumn& c) {
  out += "{\"name\":";
  text(out, c.Name);
  out += ",\"type\":";
  text(out, c.Type);
  if (c.Key) out += ",\"key\":true";
  out += '}';
}

void row(std::string& out, const List<Any>& r) {
  list(out, r, value);
}

void table(std::string& out, const DataTable& t) {
  out += "{\"name\":";
  text(out, t.Name);
  out += ",\"columns\":";
  list(out, t.Columns, column);
  out += ",\"rows\":";
  list(out, t.Rows, row);
  out += '}';
}

}  // namespace

std::string compactNumber(double d) {
  if (!std::isfinite(d)) return "null";
  // Zero is caught before the magnitude test, which would send it to the scientific form.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  const double mag = std::fabs(d);
  if (mag < 1e-6 || mag >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // The exponent without leading zeros: 1e-07 becomes 1e-7.
    const auto e = s.find('e');
    // Steps over the 'e' and the sign; the loop then leaves at least one digit of the exponent.
    std::size_t digits = e + 2;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string compactJSON(const Dataset& d) {
  std::string out = "{\"tables\":";
  list(out, d.Tables, table);
  out += '}';
  return out;
}

}  // namespace velkora::qbank
