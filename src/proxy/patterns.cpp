/*
 * Compiles the address and name patterns as constant globals and matches them against whole texts:
 * Whole answers yes or no, WholeID also returns the number caught by the first group.
 */
#include "proxy/patterns.h"

#include <charconv>
#include <string>

namespace velkora::proxy {

const re2::RE2 sessionPath(R"(^/api/v1/quenlo/sessions/(\d+)$)");
const re2::RE2 answersPath(R"(^/api/v1/quenlo/sessions/(\d+)/answers$)");
const re2::RE2 clockPath(R"(^/api/v1/quenlo/sessions/(\d+)/clock$)");
const re2::RE2 readingPath(R"(^/api/v1/readings/(\d+)$)");
// One to 63 characters, 1 + 61 + 1, with no hyphen first or last.
const re2::RE2 schoolLabel(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)");
const re2::RE2 sheetPath(R"(^/api/v1/results/class-subjects/(\d+)/sheet$)");
const re2::RE2 registerPath(R"(^/api/v1/schools/arms/(\d+)/attendance$)");
const re2::RE2 messagesPath(R"(^/api/v1/school/messages/students/(\d+)$)");
const re2::RE2 theoryMarkPath(R"(^/api/v1/quenlo/theory/questions/(\d+)/mark$)");
const re2::RE2 theoryNextPath(R"(^/api/v1/quenlo/theory/(\d+)/next$)");
const re2::RE2 positionsPath(R"(^/api/v1/videos/positions/(\d+)$)");
const re2::RE2 positionPath(R"(^/api/v1/videos/(\d+)/position$)");
const re2::RE2 hlsAttribute(R"re(([A-Z0-9-]+)=("[^"]*"|[^,]*))re");
const re2::RE2 segmentName(R"(^[A-Za-z0-9_.-]{1,80}$)");
// Has no anchors, as it fits a part of a longer address; Whole would accept only text that is
// nothing but this part.
const re2::RE2 videoToken(R"(/v/[^/]+/)");
const re2::RE2 captionLanguage(R"(^[a-z]{2,3}(?:-[A-Za-z0-9]{2,8})?$)");
const re2::RE2 videoPath(R"(^/api/v1/videos/(\d+)$)");
const re2::RE2 videoFile(
    R"(^(?:[A-Za-z0-9_.-]{1,80}|captions/[a-z]{2,3}(?:-[A-Za-z0-9]{2,8})?\.vtt)$)");

bool Whole(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::FullMatch(text, pattern);
}

std::optional<std::int64_t> WholeID(const re2::RE2& pattern, std::string_view text) {
  std::string digits;
  if (!re2::RE2::FullMatch(text, pattern, &digits)) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The patterns set no limit on the digits, so 9223372036854775808 matches but is one past the
  // largest value and gives no ID; 007 gives 7.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace velkora::proxy
