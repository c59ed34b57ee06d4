// Theory questions and answers on the road to the platform: the next question
// (kept as seen, or from the downloaded ones while offline), answers kept and
// queued before they are sent for marking, and the views of kept answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace velkora::proxy {

// A question object as the platform hands it out.
struct theoryQuestionRead {
  std::int64_t id = 0;
  std::int64_t subject = 0;
  std::string text;
  bool isQuestion = false;  // it reads and its id is not 0
};
theoryQuestionRead theoryQuestionOf(std::string_view text);

// Writes every recorded header value, then the recorded status and body.
void copyRecorded(http::ResponseWriter& w, const http::Recorder& rec);

// A platform that has switched marking off: 503 with a problem document.
bool markingOff(int status, std::string_view contentType);

// 24 lower-case hexadecimal digits of 12 random bytes.
std::string newID();

// A stored JSON text as it may be written into a view: kept byte for byte
// when it is one JSON value, otherwise as a JSON string.
std::string rawOrString(std::string_view text);

}  // namespace velkora::proxy
