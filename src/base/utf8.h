// UTF-8 as the system reads typed text: code points, white space, lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkora::utf8 {

inline constexpr char32_t kInvalid = 0xFFFD;

// Decodes the code point at s[i] and moves i past it. An invalid or cut
// sequence, an overlong form or a surrogate gives kInvalid and moves one byte.
char32_t Next(std::string_view s, std::size_t& i);

// Whether s[i..] holds a valid encoding of a code point.
bool ValidAt(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of cp (kInvalid for a surrogate or out-of-range value).
void Append(std::string& out, char32_t cp);

// The number of code points, an invalid byte counting as one.
std::size_t Count(std::string_view s);

// The Unicode White_Space property, exactly.
bool IsSpace(char32_t cp);

// White space trimmed from both ends.
std::string_view Trim(std::string_view s);

// Each code point lower-cased with the Unicode simple mapping; invalid bytes kept as they are.
std::string Lower(std::string_view s);

// Lower(s) appended to out.
void AppendLower(std::string& out, std::string_view s);

// One code point lower-cased with the Unicode simple mapping.
char32_t ToLower(char32_t cp);

// Each code point upper-cased with the Unicode simple mapping; invalid bytes kept as they are.
std::string Upper(std::string_view s);

// Whether the code point is a letter (general category L: Lu, Ll, Lt, Lm, Lo).
bool IsLetter(char32_t cp);

// Simple case folding of one code point, for keys compared without regard to case.
char32_t Fold(char32_t cp);

// Whether two texts are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Printable as a reader of quoted texts expects: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t cp);

}  // namespace velkora::utf8
