// The one reading of floating-point texts: correctly rounded and the same
// whatever locale the process runs under (the shell sets one, and a reader
// that followed it would take "0,3" and refuse "0.3").
#pragma once

#include <optional>
#include <string_view>

namespace velkora::decimal {

// Reads a whole literal: an optional sign, then decimal digits with at most
// one point and an optional exponent ("e" or "E", optional sign, digits), or
// "0x"/"0X", hexadecimal digits with at most one point and a required binary
// exponent ("p" or "P"). At least one digit before the exponent. Nothing else,
// no blanks, no words for infinity or not-a-number. The value is the nearest
// 64-bit float; beyond the range it is an infinity of the literal's sign,
// below the smallest float a zero of that sign. Not a literal gives nullopt.
std::optional<double> Parse(std::string_view text);

}  // namespace velkora::decimal
