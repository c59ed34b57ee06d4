/*
 * Merging works on JSON as text, while reading a refusal works on a parsed tree. mergeAnswers
 * takes each body through a validity check, compaction, member lookup and elements, then appends
 * the pieces to one growing list, so numbers and escapes are not rendered anew. The first bad body
 * ends the merge and drops what was gathered. problemDetail has no error path: an unusable reply
 * gives the status phrase.
 */
#include "outbox/sending.h"

#include <vector>

#include "base/utf8.h"
#include "http/status.h"
#include "json/json.h"
#include "json/raw.h"

namespace velkora::outbox {
namespace {

// Why `body` could not be read, in the JSON reader's own words when it has any.
Error unreadableJSON(std::string_view body) {
  // The parse is repeated only to obtain a message; should this reader accept what the raw check
  // refused, the fixed text below is used.
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  return Error("the body is not valid JSON");
}

// Splits a compact JSON array into the raw texts of its elements. The array
// was checked valid before, so only strings and nesting need tracking.
std::vector<std::string_view> elements(std::string_view array) {
  std::vector<std::string_view> out;
  // "[]" has no elements; without this return the last push would add one empty piece.
  if (array.size() <= 2) return out;
  int depth = 0;
  bool inString = false;
  std::size_t start = 1;
  for (std::size_t i = 1; i + 1 < array.size(); ++i) {
    const char c = array[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in "a\"],\" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case ',':
        if (depth == 0) {
          out.push_back(array.substr(start, i - start));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  // No comma follows the last element. For [1,[2,3]] the comma at index 2 yields "1" and sets
  // start to 3, the comma at 5 is at depth 1, and this takes 9 - 1 - 3 = 5 characters: "[2,3]".
  out.push_back(array.substr(start, array.size() - 1 - start));
  return out;
}

}  // namespace

Result<std::string> mergeAnswers(std::span<const std::string_view> bodies) {
  std::string list;
  for (std::string_view body : bodies) {
    if (!json::raw::Valid(body)) return Fail(unreadableJSON(body));
    const std::string compact = json::raw::Compact(body);
    if (compact.empty() || compact.front() != '{') {
      return Fail(Error("the body is not a JSON object"));
    }
    auto member = json::raw::Member(compact, "answers");
    if (!member || *member == "null") continue;
    if (member->front() != '[') {
      return Fail(Error("the member \"answers\" is not a list"));
    }
    for (std::string_view value : elements(*member)) {
      // A JSON value is never empty text, so an empty list means that nothing has been added yet.
      if (!list.empty()) list += ',';
      list += value;
    }
  }
  if (list.empty()) return std::string(R"({"answers":null})");
  return R"({"answers":[)" + list + "]}";
}

std::string problemDetail(int status, std::string_view reply) {
  const std::string fallback(http::StatusText(status));
  auto parsed = json::Parse(reply);
  if (!parsed || !parsed->is_object()) return fallback;
  const json::Json* detail = json::Find(*parsed, "detail");
  if (detail == nullptr || !detail->is_string()) return fallback;
  const auto& text = detail->get_ref<const std::string&>();
  if (utf8::Trim(text).empty()) return fallback;
  return text;
}

}  // namespace velkora::outbox
