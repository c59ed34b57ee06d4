// The platform's theory rows (subjects, next question, downloads, marking)
// and its viewing positions, played from TheoryContent.
#include "support/platform_theory.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "text/timefmt.h"

namespace velkora::testsupport {
namespace {

using nlohmann::json;

// Answers the platform's theory and viewing-position calls from content held in memory. AddTheory
// registers a row that passes calls on to Theory::row, which compares method and path with one
// route after another and gives a reply, or nullopt for a call that is not its own. It holds the
// mutex throughout, as With does, so a test never changes the content halfway through a call.
// Small helpers read the query and write a question as JSON, while the count of marks and the kept
// positions carry over from call to call.
std::string param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The name must be followed directly by '=', so "counter=5" does not answer for "count". The
    // first match wins, and its value is returned without percent-decoding.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    // On the last pair npos + 1 would wrap to 0, nothing would be removed and the loop would never
    // end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Empty, non-numeric and out-of-range text all give 0, the same as an absent parameter; stoll
// stops at the first non-digit, so "12x" gives 12.
std::int64_t number(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (...) {
    return 0;
  }
}

std::string element(const TheoryContent::Subject& s, const TheoryContent::Question& q) {
  if (!q.raw.empty()) return q.raw;
  return json{{"id", q.id}, {"subject_id", s.id}, {"subject", s.name}, {"text", q.text}}.dump();
}

constexpr std::string_view kNoPosition =
    R"({"position_seconds":0,"duration_seconds":0,"watched":false})";

}  // namespace

TheoryContent TheoryContent::Fixture() {
  TheoryContent t;
  t.subjects[3] = {3,
                   "Physics",
                   {{301, "Explain why the sky is blue.", ""},
                    {302, "Describe how a lever works.", ""},
                    {303, "What is inertia?", ""},
                    {304, "Why do ships float?", ""},
                    {305, "What makes a rainbow?", ""}}};
  t.subjects[4] = {
      4, "Chemistry", {{401, "What is a salt?", ""}, {402, "Why does iron rust?", ""}}};
  return t;
}

int Theory::Marked() {
  std::scoped_lock lock(mu_);
  return marked_;
}

std::shared_ptr<Theory> AddTheory(Platform& p) {
  auto t = std::make_shared<Theory>();
  // The row holds only a weak pointer, so it does not keep the content alive; once the last handle
  // is gone, it declines calls with nullopt.
  std::weak_ptr<Theory> weak = t;
  p.AddRow([weak](Platform&, const Call& c) -> std::optional<Reply> {
    auto t = weak.lock();
    if (!t) return std::nullopt;
    return t->row(c);
  });
  return t;
}

std::optional<Reply> Theory::row(const Call& c) {
  static const re2::RE2 nextPath(R"(/api/v1/quenlo/theory/(\d+)/next)");
  static const re2::RE2 downloadPath(R"(/api/v1/quenlo/theory/(\d+)/download)");
  static const re2::RE2 markPath(R"(/api/v1/quenlo/theory/questions/(\d+)/mark)");
  static const re2::RE2 readPath(R"(/api/v1/videos/positions/(\d+))");
  static const re2::RE2 writePath(R"(/api/v1/videos/(\d+)/position)");

  std::scoped_lock lock(mu_);
  TheoryContent& t = content_;
  std::int64_t id = 0;

  if (c.method == "GET" && c.path == "/api/v1/quenlo/theory") {
    json list = json::array();
    for (const auto& [sid, s] : t.subjects) {
      list.push_back({{"id", sid}, {"name", s.name}, {"questions", s.questions.size()}});
    }
    return Reply::JSON(200, list.dump());
  }
  // FullMatch also fails when the digits don't fit in 64 bits, so such a path falls through to the
  // nullopt at the end.
  if (c.method == "GET" && re2::RE2::FullMatch(c.path, nextPath, &id)) {
    auto it = t.subjects.find(id);
    if (it == t.subjects.end() || it->second.questions.empty()) {
      return Reply::Problem(404, "No theory questions for that subject.");
    }
    const auto& qs = it->second.questions;
    const std::int64_t after = number(param(c.query, "after"));
    std::size_t at = 0;
    for (std::size_t i = 0; i < qs.size(); ++i) {
      // In subject 3, after=302 gives index 2, question 303, and after=305 wraps round to 301. An
      // unknown or missing id leaves the index at 0, the first question.
      if (qs[i].id == after) at = (i + 1) % qs.size();
    }
    return Reply::JSON(200, element(it->second, qs[at]));
  }
  if (c.method == "GET" && re2::RE2::FullMatch(c.path, downloadPath, &id)) {
    auto it = t.subjects.find(id);
    if (it == t.subjects.end()) return Reply::Problem(404, "No such subject.");
    const std::int64_t count = number(param(c.query, "count"));
    // A missing or unreadable count arrives as 0 and is refused here as well.
    if (count < 1 || count > 50) return Reply::Problem(422, "Ask for 1 to 50 questions.");
    std::string out = "[";
    std::int64_t n = 0;
    for (const auto& q : it->second.questions) {
      // With count=2 and extra=1 three questions go out, or fewer when the subject runs out first.
      if (n == count + t.extra) break;
      if (n++ > 0) out += ",";
      // Elements are joined as text because a question's raw form must go out byte for byte, even
      // where it would not parse as JSON.
      out += element(it->second, q);
    }
    return Reply::JSON(200, out + "]");
  }
  if (c.method == "POST" && re2::RE2::FullMatch(c.path, markPath, &id)) {
    // Comes before the question and the answer are looked at, so while marking is off even an
    // unknown question gets 503.
    if (t.markingOff) return Reply::Problem(503, "Marking is switched off for now.");
    bool known = false;
    for (const auto& [sid, s] : t.subjects) {
      for (const auto& q : s.questions) known = known || q.id == id;
    }
    if (!known) return Reply::Problem(404, "No such question.");
    // Parsing without exceptions turns broken JSON into a discarded value, which is no object and
    // so ends in the 422 below.
    const auto body = json::parse(c.body, nullptr, false);
    if (!body.is_object() || !body.contains("answer") || !body["answer"].is_string() ||
        body["answer"].get<std::string>().empty()) {
      return Reply::Problem(422, "The answer is empty.");
    }
    ++marked_;
    // Written by hand so that the score keeps its two decimals.
    return Reply::JSON(200, R"({"question_id":)" + std::to_string(id) +
                                R"(,"score":7.50,"out_of":10,"feedback":"Well argued."})");
  }
  if (c.method == "GET" && re2::RE2::FullMatch(c.path, readPath, &id)) {
    auto it = t.positions.find(id);
    return Reply::JSON(200, it == t.positions.end() ? std::string(kNoPosition) : it->second.first);
  }
  if (c.method == "PUT" && re2::RE2::FullMatch(c.path, writePath, &id)) {
    const auto body = json::parse(c.body, nullptr, false);
    if (!body.is_object() || !body.contains("position_seconds") ||
        !body["position_seconds"].is_number() || !body.contains("client_at") ||
        !body["client_at"].is_string()) {
      return Reply::Problem(422, "The position does not read.");
    }
    const std::string at = body["client_at"].get<std::string>();
    auto time = text::ParseRFC3339(at);
    const std::optional<std::int64_t> ns = time ? time->UnixNs() : std::nullopt;
    if (!ns) return Reply::Problem(422, "The position's time does not read.");
    auto kept = t.positions.find(id);
    // A write older than the kept one changes nothing and is answered with the kept body, so late
    // arrivals can't move a position back. An equal time overwrites.
    if (kept != t.positions.end() && kept->second.second > *ns) {
      return Reply::JSON(200, kept->second.first);
    }
    const double p = body["position_seconds"].get<double>();
    const double d = body.value("duration_seconds", 0.0);
    // Clamping comes before the cast, so negative values become 0 and huge ones stop at 2147483647
    // instead of overflowing.
    const auto whole = [](double v) {
      return static_cast<std::int64_t>(std::trunc(std::clamp(v, 0.0, 2147483647.0)));
    };
    // Once watched, a video stays watched, even when a later write has an early position.
    bool watched =
        kept != t.positions.end() && json::parse(kept->second.first).value("watched", false);
    // The position is cut and the duration rounded: 99.6 seconds become 99 as a position but 100
    // as a duration.
    const std::int64_t ps = whole(p), ds = whole(d + 0.5);
    // Of 1000 seconds, 950 is enough by the 95 percent rule; of 100, 85 is enough because 15
    // remain. An unknown duration is 0 and never marks a video as watched.
    if (ds > 0 && (ps >= 0.95 * double(ds) || ds - ps <= 15)) watched = true;
    const std::string out = json{
        {"position_seconds", ps},
        {"duration_seconds", ds},
        {"watched", watched},
        {"client_at", at}}.dump();
    // The body is stored as answered, so a later read returns the same text, next to the time that
    // the next write is compared with.
    t.positions[id] = {out, *ns};
    return Reply::JSON(200, out);
  }
  return std::nullopt;
}

}  // namespace velkora::testsupport
