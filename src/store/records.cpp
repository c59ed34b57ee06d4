/*
 * Turns kept records into JSON objects and words the refusal of a download that goes past the
 * subject limit. A to_json replaces whatever j held with a new object. Times pass through
 * localTime, and kept JSON texts through rawValue, so that they nest as values and not as quoted
 * strings.
 */
#include "store/records.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "json/json.h"
#include "text/timefmt.h"

namespace velkora::store {

namespace {

std::string localTime(std::int64_t ms) {
  return text::FormatLocal(text::Time::FromUnixMs(ms));
}

// A kept JSON text as a value; null when it is absent or does not read.
json::Json rawValue(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto v = json::Parse(*text);
  if (!v) return nullptr;
  return std::move(*v);
}

}  // namespace

std::string SubjectFullError::Text() const {
  // Want alone decides the wording; Used is not looked at. With 51 wanted, removing other
  // downloads can't help, so the first text is given. With 31 wanted beside 20 kept it can, so the
  // second is.
  if (Want > kSubjectLimit) {
    return Sprintf("This has more than %d questions in one subject, so it can't be kept.",
                   kSubjectLimit);
  }
  return Sprintf("%d questions per subject. Remove some to download more.", kSubjectLimit);
}

Error SubjectFullError::AsError() const {
  return Error::Typed(Text(), *this);
}

void to_json(json::Json& j, const Download& d) {
  // A map is written with its keys in sorted order, as texts.
  std::vector<std::pair<std::string, int>> per;
  per.reserve(d.PerSubject.size());
  for (const auto& [subject, n] : d.PerSubject) per.emplace_back(std::to_string(subject), n);
  // Text order is not number order: subjects 7 and 10 are added as "10", then "7".
  std::sort(per.begin(), per.end());
  json::Json perSubject = json::Json::object();
  for (auto& [k, n] : per) perSubject[k] = n;

  j = json::Json::object();
  j["key"] = d.Key;
  j["kind"] = d.Kind;
  j["ref_id"] = d.RefID;
  j["version"] = d.Version;
  j["title"] = d.Title;
  j["subject_id"] = d.SubjectID;
  j["session_id"] = d.SessionID;
  j["answers_included"] = d.Answers;
  j["questions"] = d.Questions;
  j["bytes"] = d.Bytes;
  j["downloaded_at"] = localTime(d.At);
  j["per_subject"] = std::move(perSubject);
}

void to_json(json::Json& j, const SubjectCount& c) {
  j = json::Json::object();
  j["subject_id"] = c.SubjectID;
  j["questions"] = c.Questions;
}

void to_json(json::Json& j, const TheoryAnswer& a) {
  j = json::Json::object();
  j["id"] = a.ID;
  j["question_id"] = a.QuestionID;
  j["subject_id"] = a.SubjectID;
  j["sent"] = rawValue(a.Sent);
  j["result"] = rawValue(a.Result);
  j["at"] = localTime(a.At);
  if (a.MarkedAt) {
    j["marked_at"] = localTime(*a.MarkedAt);
  } else {
    j["marked_at"] = nullptr;
  }
}

void to_json(json::Json& j, const Video& v) {
  j = json::Json::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["height"] = v.Height;
  j["bytes"] = v.Bytes;
  j["seconds"] = v.Seconds;
  // Made an array before the loop, so that a video without captions still gets one.
  j["captions"] = json::Json::array();
  for (const auto& c : v.Captions) j["captions"].push_back(c);
  j["done"] = v.Done;
  j["downloaded_at"] = localTime(v.At);
}

}  // namespace velkora::store
