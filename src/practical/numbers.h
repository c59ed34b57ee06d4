// Numbers and texts in answers: the one reading of a typed number, the
// tolerance rule, the one comparison of typed texts, half-mark rounding, and
// the checks of the text settings and accepted answers of a part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkora::practical {

// Reads a typed number, cutting `unit` off its end when it is there (the unit
// may be empty). Gives nullopt when the text is no finite number.
std::optional<double> ParseNumber(std::string_view text, std::string_view unit);

// Whether `text` reads as a number within `tolerance` of `expected`, the
// tolerance widened by 1e-9 × max(1, |expected|).
bool within(std::string_view text, std::string_view unit, double expected, double tolerance);
// The same rule for a value that is already a number.
bool withinNumber(double x, double expected, double tolerance);

// Neither NaN nor an infinity.
bool finite(double d);

// Whether the number is finite and lies from lo to hi, both included.
bool between(double x, double lo, double hi);

// marks × right ÷ of, rounded down to a half mark. `of` must be above 0.
double halfDown(std::int64_t marks, std::int64_t right, std::int64_t of);

// The comparison key of a typed text under a part's match ("exact" or
// "ignore_case") and spaces ("collapse", "ignore" or "") settings.
std::string textKey(std::string_view text, std::string_view match, std::string_view spaces);

// Whether the text's key is not empty and equals the key of one accepted text.
bool SameText(std::string_view text, std::span<const std::string> accepted, std::string_view match,
              std::string_view spaces);

// Checks a part's match and spaces settings; `name` opens the message.
Result<void> validateTextMatch(std::string_view name, bool inText, std::string_view match,
                               std::string_view spaces);

// Checks a part's accepted answers: 1 to 20, each keying to 1 to 200
// characters as written, no two with the same key.
Result<void> validateAccept(std::string_view name, std::span<const std::string> accepted,
                            std::string_view match, std::string_view spaces);

}  // namespace velkora::practical
