// The value that every worksheet cell and formula yields, how it shows as
// text, the rounding to 15 significant digits that showing and comparing
// share, and cell names such as B7 with their 0-based positions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::sheet {

enum class SheetKind : std::uint8_t {
  SheetEmpty = 0,
  SheetNumber = 1,
  SheetText = 2,
  SheetBool = 3,
  SheetError = 4,
};
using enum SheetKind;

// A worksheet value. A SheetNumber is always finite: computed floats become
// values only through sheetNum. The default value is the empty value.
struct SheetValue {
  SheetKind Kind = SheetEmpty;
  double Num = 0;
  std::string Text;  // the text, or the code of an error
  bool Bool = false;

  // The value as a worksheet shows it and as "&" joins it.
  std::string String() const;

  bool operator==(const SheetValue&) const = default;
};

// The error codes, exactly as cells show them.
inline constexpr std::string_view kErrRef = "#REF!";
inline constexpr std::string_view kErrLimit = "#LIMIT!";
inline constexpr std::string_view kErrError = "#ERROR!";
inline constexpr std::string_view kErrName = "#NAME?";
inline constexpr std::string_view kErrValue = "#VALUE!";
inline constexpr std::string_view kErrDiv0 = "#DIV/0!";
inline constexpr std::string_view kErrNum = "#NUM!";
inline constexpr std::string_view kErrNA = "#N/A";

// "#NUM!" for a float that is not a number or is infinite, else the number.
SheetValue sheetNum(double x);
SheetValue sheetText(std::string s);
SheetValue sheetBool(bool b);
SheetValue sheetErr(std::string_view code);

inline bool isErr(const SheetValue& v) {
  return v.Kind == SheetError;
}

// A cell position, both 0-based.
struct cellAt {
  std::int64_t col = 0;
  std::int64_t row = 0;
  auto operator<=>(const cellAt&) const = default;
};

// The number rounded to 15 significant decimal digits from its exact binary
// value, an exact tie going to the even digit; zeros, NaN and infinities
// unchanged.
double round15(double x);

// The shown form of a number: rounded to 15 digits, then the shortest text
// that reads back, in exponent form from 1e21 up and below 1e-7.
std::string formatGeneral(double x);

struct CellPos {
  std::int64_t col = 0;
  std::int64_t row = 0;
};
// A cell name (one or two capitals, then the row from 1) to its position.
std::optional<CellPos> ParseCellName(std::string_view name);

// The letters of a 0-based column: 0 is A, 26 is AA, 701 is ZZ.
std::string ColumnName(std::int64_t col);
// A 0-based position to its cell name.
std::string CellName(std::int64_t col, std::int64_t row);

}  // namespace velkora::sheet
