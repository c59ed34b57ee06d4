/*
 * Builds worksheet values, turns them into the text a cell shows, and converts between cell names
 * and 0-based positions. Showing a number first rounds it to 15 significant digits, then
 * rearranges the shortest digits that read back, so noise from binary arithmetic does not reach
 * the text. Parsing and naming are inverse for columns 0 to 701, while longer column names can be
 * written but not parsed. Nothing here keeps state between calls.
 */
#include "sheet/value.h"

#include <charconv>
#include <cmath>

namespace velkora::sheet {

// The error leaves Num at 0, so two such results compare equal, which a stored NaN would prevent.
SheetValue sheetNum(double x) {
  if (!std::isfinite(x)) return sheetErr(kErrNum);
  SheetValue v;
  v.Kind = SheetNumber;
  v.Num = x;
  return v;
}

SheetValue sheetText(std::string s) {
  SheetValue v;
  v.Kind = SheetText;
  v.Text = std::move(s);
  return v;
}

SheetValue sheetBool(bool b) {
  SheetValue v;
  v.Kind = SheetBool;
  v.Bool = b;
  return v;
}

SheetValue sheetErr(std::string_view code) {
  SheetValue v;
  v.Kind = SheetError;
  v.Text = code;
  return v;
}

std::string SheetValue::String() const {
  switch (Kind) {
    case SheetNumber:
      return formatGeneral(Num);
    case SheetText:
    case SheetError:
      return Text;
    case SheetBool:
      return Bool ? "TRUE" : "FALSE";
    case SheetEmpty:
      break;
  }
  return {};
}

double round15(double x) {
  if (x == 0 || !std::isfinite(x)) return x;
  // to_chars rounds from the exact binary value with ties to even, and
  // neither it nor from_chars looks at the process's locale.
  char buf[64];
  // Precision 14 counts digits after the point, so with the one before it 15 remain.
  const auto w = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
  double y = x;
  // If the rounded text lies beyond the double range, from_chars leaves y alone, so the result is
  // x itself.
  std::from_chars(buf, w.ptr, y);
  return y;
}

std::string formatGeneral(double x) {
  const double y = round15(x);
  // This also catches -0.0, which would otherwise show a minus sign.
  if (y == 0) return "0";
  // The shortest digits that read back as y, in exponent form ("1.5e-08").
  char buf[64];
  const auto w = std::to_chars(buf, buf + sizeof buf, y, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(w.ptr - buf));
  const double a = std::fabs(y);
  // Testing the rounded value matters: 999999999999999900000 has become 1e21 by now and takes
  // exponent form.
  if (a >= 1e21 || a < 1e-7) return std::string(sci);
  // Plain form: the same digits with the point moved by the exponent.
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so that sign is skipped, while '-' is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string out = y < 0 ? "-" : "";
  // For 123.456 the digits are 123456 and point is 3; for 0.00012345 point is -3, giving three
  // zeros after "0.".
  const int point = exp + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::optional<CellPos> ParseCellName(std::string_view name) {
  std::size_t n = 0;
  std::int64_t col = 0;
  while (n < name.size() && name[n] >= 'A' && name[n] <= 'Z') {
    col = col * 26 + (name[n] - 'A' + 1);
    if (++n > 2) return std::nullopt;
  }
  if (n == 0 || n == name.size()) return std::nullopt;
  std::string_view rest = name.substr(n);
  if (rest[0] == '0') return std::nullopt;
  // One leading sign, then digits only, within the 64-bit signed range.
  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  std::uint64_t row = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so row * 10 + 9 still fits in 64 unsigned bits.
    if (row > (UINT64_MAX - 9) / 10) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative || row == 0 || row > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return CellPos{col - 1, static_cast<std::int64_t>(row) - 1};
}

std::string ColumnName(std::int64_t col) {
  std::string letters;
  // Letters run from 1 to 26 with no zero, hence n - 1 at each step: column 701 gives n = 702,
  // then 26, then 0, writing Z twice. A negative column yields no letters.
  for (std::int64_t n = col + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

std::string CellName(std::int64_t col, std::int64_t row) {
  return ColumnName(col) + std::to_string(row + 1);
}

}  // namespace velkora::sheet
