// The address patterns of the proxy, compiled once when the program starts.
// Patterns written "^...$" are matched against the whole path with Whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <re2/re2.h>

namespace velkora::proxy {

extern const re2::RE2 sessionPath;
extern const re2::RE2 answersPath;
extern const re2::RE2 clockPath;
extern const re2::RE2 readingPath;
extern const re2::RE2 schoolLabel;
extern const re2::RE2 sheetPath;
extern const re2::RE2 registerPath;
extern const re2::RE2 messagesPath;
extern const re2::RE2 theoryMarkPath;
extern const re2::RE2 theoryNextPath;
extern const re2::RE2 positionsPath;
extern const re2::RE2 positionPath;
extern const re2::RE2 hlsAttribute;
extern const re2::RE2 segmentName;
extern const re2::RE2 videoToken;
extern const re2::RE2 captionLanguage;
extern const re2::RE2 videoPath;
extern const re2::RE2 videoFile;

// Whether `pattern` matches the whole of `text`.
bool Whole(const re2::RE2& pattern, std::string_view text);
// The first group of a whole match read as a decimal 64-bit integer; absent
// when the pattern does not match or the number does not fit.
std::optional<std::int64_t> WholeID(const re2::RE2& pattern, std::string_view text);

}  // namespace velkora::proxy
