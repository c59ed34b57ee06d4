// The dataset written as compact JSON, the one form whose size in bytes the
// dataset's limit counts. It is its own writer because the limit must not move
// with the general JSON writer's choices:
// - members in record order; a column's `key` left out when false; an absent
//   list written null;
// - numbers in the shortest form that reads back, with an exponent only below
//   1e-6 or from 1e21 up, written 1e-7 and 1e+21; −0 as -0; a number that is
//   not finite (which no JSON reading gives) as null;
// - in texts `"` and `\` escaped, \n \r \t short, other control characters as
//   \u00XX, and "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026,
//   \u2028 and \u2029 (six bytes each); "/" and all other UTF-8 as they are;
// - a raw array or object as the compact text it holds.
#pragma once

#include <string>

#include "practical/practical.h"

namespace velkora::qbank {

std::string compactJSON(const practical::Dataset& d);

// The number as the compact writer gives it.
std::string compactNumber(double d);

}  // namespace velkora::qbank
