// The platform's practice rows: packs and their download documents, sessions
// made from packs or subjects, their answers marked, their clock and finish,
// readings and the pictures of questions and readings.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "support/platform.h"

namespace velkora::testsupport {
namespace {

using nlohmann::json;

// Lowers the ASCII letters alone, by adding 32 ('B' is 66, 'b' is 98). Other bytes, such as those
// of UTF-8 text, pass unchanged, and the process locale plays no part.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Strips plain spaces from both ends; tabs and line breaks stay. Text made wholly of spaces comes
// back empty.
std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The solution part of a question, sent with marked answers and with packs that include answers.
// An essay has no fixed answer, so it gives null and callers must be ready for that. The
// explanation is built from the id, so each question's text differs: 101 gives "Because of
// question 101."
json reveal(const Practice::Question& q) {
  if (q.type == "essay") return nullptr;
  return {{"correct_answer", q.correct},
          {"explanation", "Because of question " + std::to_string(q.id) + "."},
          {"option_explanations", json::object()},
          {"key_points", json::array({"Read the question twice."})},
          {"explanation_image_key", nullptr},
          {"explanation_image_size", nullptr},
          {"practical", nullptr}};
}

json questionOf(const Practice::Question& q) {
  json out = {{"type", q.type}, {"subject_id", q.subject}, {"text", q.text}};
  out["image_key"] = q.imageKey.empty() ? json(nullptr) : json(q.imageKey);
  return out;
}

// Builds a session's page from its question ids and the answers stored so far. The ids are looked
// up with at(), which throws on an unknown id, so a session may hold only ids present in
// p.questions.
json sessionPage(const Practice& p, const Practice::Session& s) {
  json questions = json::array();
  for (std::int64_t id : s.questions) {
    const auto& q = p.questions.at(id);
    json item = {{"id", id}, {"type", q.type}, {"text", q.text}};
    item["image_key"] = q.imageKey.empty() ? json(nullptr) : json(q.imageKey);
    // A question shows its mark and solution once it has an answer. Before that all three members
    // are present but null, so the solution is not given away. An answered essay keeps its text,
    // with correct and reveal still null.
    if (auto a = s.answers.find(id); a != s.answers.end()) {
      item["answer"] = a->second;
      item["correct"] = q.type == "essay" ? json(nullptr) : json(p.Right(q, a->second));
      item["reveal"] = reveal(q);
    } else {
      item["answer"] = nullptr;
      item["correct"] = nullptr;
      item["reveal"] = nullptr;
    }
    questions.push_back(std::move(item));
  }
  json page = {{"id", s.id},
               {"title", s.title},
               {"mode", s.mode},
               {"kind", s.kind},
               {"questions", questions}};
  page["finished_at"] = s.finishedAt ? json(*s.finishedAt) : json(nullptr);
  return page;
}

// Returns the raw value of the first pair with this name, without percent-decoding. A missing name
// and an empty value both give "". The character after the name must be '=', so "versions=3" is
// not taken for "version".
std::string param(std::string_view query, std::string_view name) {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (pair.substr(0, name.size()) == name && pair.size() > name.size() &&
        pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

// The starting rows. Packs name questions by id, so a question listed in a pack has to exist here
// too, or the download's at() throws. The essay's accepted answer is empty because it is not
// marked.
Practice Practice::Fixture() {
  Practice p;
  p.questions[101] = {101, "mcq", 3, "Which unit measures force?", "B", "q/101.png"};
  p.questions[102] = {102, "true_false", 3, "Sound travels faster in water than in air.", "true",
                      ""};
  p.questions[103] = {103, "fill_blank", 3, "g is about ___ m/s2.", "9.8|9.81", ""};
  p.questions[104] = {104, "essay", 3, "Describe an experiment on friction.", "", ""};
  // This image key holds a space, so a client has to escape it when it builds the picture's URL.
  p.questions[201] = {201, "mcq", 4, "Which gas turns lime water milky?", "C", "q/201 b.png"};
  p.packs[12] = {12, "Forces and motion", 3, 3, true, {101, 102, 103, 104}};
  p.packs[13] = {13, "Gases", 4, 1, false, {201}};
  // Image paths are kept without a host; the reading's reply puts Base() in front. They begin with
  // /media/, so that fetching them reaches the picture branch of practiceRow.
  p.readings[40] = {
      40,
      "Levers",
      3,
      "<p>A lever turns about a pivot.</p>",
      {{"diagram", "/media/readings/40/diagram.png"}, {"photo", "/media/readings/40/photo.png"}}};
  return p;
}

// Compares the answer with each alternative between '|' signs, ignoring outer spaces and ASCII
// case. With "9.8|9.81", " 9.81 " fails against the first and matches the second. The comparison
// is by text, not by number, so "9.80" is wrong. An empty accepted text matches a blank answer,
// which is why callers test for essays first.
bool Practice::Right(const Question& q, std::string_view answer) const {
  const std::string given = lower(trim(answer));
  std::string_view accepted = q.correct;
  for (;;) {
    const auto bar = accepted.find('|');
    // With no bar left, substr(0, npos) takes the whole remainder, so the last or sole alternative
    // is compared before the loop gives up.
    if (lower(trim(accepted.substr(0, bar))) == given) return true;
    if (bar == std::string_view::npos) return false;
    accepted.remove_prefix(bar + 1);
  }
}

// Returns the PNG signature followed by the name. Different names give different bytes, so a test
// can tell which picture it received, but the result is not an image that can be drawn.
std::string Platform::PictureBytes(std::string_view name) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "picture:" + std::string(name);
}

// Tries the practice routes in turn and gives nullopt when none fits. FullMatch needs the whole
// path, so the pack route does not catch ".../download". It also fails when the digits overflow
// the 64-bit id, and such a path falls through as unmatched.
std::optional<Reply> Platform::practiceRow(const Call& c) {
  static const re2::RE2 packPath(R"(/api/v1/quenlo/packs/(\d+))");
  static const re2::RE2 downloadPath(R"(/api/v1/quenlo/packs/(\d+)/download)");
  static const re2::RE2 sessionPath(R"(/api/v1/quenlo/sessions/(\d+))");
  static const re2::RE2 sessionPart(R"(/api/v1/quenlo/sessions/(\d+)/(answers|clock|finish))");
  static const re2::RE2 readingPath(R"(/api/v1/readings/(\d+))");
  static const re2::RE2 imagePath(R"(/api/v1/qbank/images/(.+))");
  static const re2::RE2 mediaPath(R"(/media/(.+))");

  // Whose session page it is: the learner its token was issued to.
  const int owner = AccountOf(c.Bearer());
  // Held until the reply is built, so that a session's lookup, change and page are one step when
  // calls come in together.
  std::scoped_lock lock(practiceMu_);
  Practice& p = practice_;
  std::int64_t id = 0;
  std::string part, key;
  // Parsing without exceptions: an empty or malformed body becomes a discarded value, for which
  // is_object() is false. Routes that need no body, such as finish, are therefore not disturbed by
  // it.
  const auto body = json::parse(c.body, nullptr, false);

  if (c.method == "GET" && re2::RE2::FullMatch(c.path, packPath, &id)) {
    auto it = p.packs.find(id);
    if (it == p.packs.end()) return Reply::Problem(404, "No such pack.");
    const auto& pack = it->second;
    json view = {{"id", pack.id},
                 {"title", pack.title},
                 {"subject_id", pack.subject},
                 {"version", pack.version},
                 {"answers_offline", pack.answersOffline},
                 {"status", "published"}};
    return Reply::JSON(200, view.dump());
  }
  if (c.method == "GET" && re2::RE2::FullMatch(c.path, downloadPath, &id)) {
    auto it = p.packs.find(id);
    if (it == p.packs.end()) return Reply::Problem(404, "No such pack.");
    const auto& pack = it->second;
    // The versions are compared as text, so a missing version is refused like an old one. Pack 12
    // is at version 3: "version=3" passes, while no version at all gets 409.
    if (param(c.query, "version") != std::to_string(pack.version)) {
      return Reply::Problem(409, "This pack has changed.");
    }
    // Answers need both the request and the pack's permission. Pack 13 does not allow them, so
    // "answers=true" still gives answers_included false and a null reveal for its question.
    const bool included = param(c.query, "answers") == "true" && pack.answersOffline;
    json questions = json::array();
    for (std::int64_t qid : pack.questions) {
      const auto& q = p.questions.at(qid);
      questions.push_back(
          {{"id", qid}, {"question", questionOf(q)}, {"reveal", included ? reveal(q) : nullptr}});
    }
    json doc = {{"pack_id", pack.id},
                {"version", pack.version},
                {"answers_included", included},
                {"questions", questions}};
    return Reply::JSON(200, doc.dump());
  }
  if (c.method == "POST" && c.path == "/api/v1/quenlo/sessions") {
    if (!body.is_object()) return Reply::Problem(400, "The session request does not read.");
    Practice::Session s;
    s.mode = body.value("mode", "practice");
    s.kind = body.value("kind", "standard");
    if (body.contains("pack_id")) {
      auto it = p.packs.find(body.value("pack_id", std::int64_t{0}));
      if (it == p.packs.end()) return Reply::Problem(404, "No such pack.");
      s.title = it->second.title;
      s.questions = it->second.questions;
    } else {
      // A subject session takes at most count questions of that subject: subject 3 with count 2
      // gets two of its four. A missing count reads as 0, picks nothing and ends in the 422 below.
      const auto subject = body.value("subject_id", std::int64_t{0});
      const auto count = body.value("count", std::int64_t{0});
      for (const auto& [qid, q] : p.questions) {
        if (q.subject == subject && static_cast<std::int64_t>(s.questions.size()) < count) {
          s.questions.push_back(qid);
        }
      }
      if (s.questions.empty()) return Reply::Problem(422, "No questions for that subject.");
      s.title = "Subject " + std::to_string(subject) + " practice";
    }
    // The id is raised before use, and the session is stored before its page is sent, so the id in
    // the 201 reply can be used at once.
    s.id = ++p.nextSession;
    p.sessions[s.id] = s;
    return Reply::JSON(201, sessionPage(p, s).dump());
  }
  if (c.method == "GET" && re2::RE2::FullMatch(c.path, sessionPath, &id)) {
    auto it = p.sessions.find(id);
    if (it == p.sessions.end()) return Reply::Problem(404, "No such session.");
    json page = sessionPage(p, it->second);
    // The owner comes from the bearer of this request, not from the stored session, and is added
    // to this reply alone.
    page["owner"] = owner;
    return Reply::JSON(200, page.dump());
  }
  if (c.method == "POST" && re2::RE2::FullMatch(c.path, sessionPart, &id, &part)) {
    auto it = p.sessions.find(id);
    if (it == p.sessions.end()) return Reply::Problem(404, "No such session.");
    Practice::Session& s = it->second;
    // Handled ahead of the finished check, so a finished session still accepts clock states. The
    // state may be any string and is echoed back.
    if (part == "clock") {
      if (!body.is_object() || !body.contains("state") || !body["state"].is_string()) {
        return Reply::Problem(422, "The clock needs a state.");
      }
      s.clock = body["state"].get<std::string>();
      return Reply::JSON(200, json({{"state", s.clock}}).dump());
    }
    // Guards both finish and answers: a second finish gets 409 and the first finishing time is
    // kept.
    if (s.finishedAt) return Reply::Problem(409, "This session is finished.");
    if (part == "finish") {
      s.finishedAt = "2026-12-15T12:00:00Z";
      return Reply::JSON(200, sessionPage(p, s).dump());
    }
    if (!body.is_object() || !body.contains("answers") || !body["answers"].is_array()) {
      return Reply::Problem(422, "No answers.");
    }
    json marked = json::array();
    for (const auto& a : body["answers"]) {
      const auto qid = a.value("question_id", std::int64_t{0});
      if (std::find(s.questions.begin(), s.questions.end(), qid) == s.questions.end()) {
        return Reply::Problem(422, "That question is not in this session.");
      }
      const auto& q = p.questions.at(qid);
      const std::string given = a.value("answer", "");
      // emplace does nothing when the key exists, so the mark below is worked out from the stored
      // answer, not from the one just sent. If question 101 was answered "B" and "A" follows, the
      // reply still says correct.
      s.answers.emplace(qid, given);  // the first answer stands
      json out = {{"question_id", qid}};
      out["correct"] = q.type == "essay" ? json(nullptr) : json(p.Right(q, s.answers[qid]));
      out["reveal"] = reveal(q);
      marked.push_back(std::move(out));
    }
    return Reply::JSON(200, marked.dump());
  }
  if (c.method == "GET" && re2::RE2::FullMatch(c.path, readingPath, &id)) {
    auto it = p.readings.find(id);
    if (it == p.readings.end()) return Reply::Problem(404, "No such reading.");
    const auto& r = it->second;
    json images = json::object();
    for (const auto& [name, path] : r.images) images[name] = Base() + path;
    json doc = {{"id", r.id},
                {"title", r.title},
                {"subject_id", r.subject},
                {"body", r.body},
                {"images", images}};
    return Reply::JSON(200, doc.dump());
  }
  // The captured key is all that follows the prefix, slashes included, such as "q/101.png". It is
  // not checked against the questions or readings, so an unknown name gets a picture too.
  if (c.method == "GET" && (re2::RE2::FullMatch(c.path, imagePath, &key) ||
                            re2::RE2::FullMatch(c.path, mediaPath, &key))) {
    return Reply::Text(200, "image/png", PictureBytes(key));
  }
  // No reply rather than a 404: the caller decides what becomes of a call that is not a practice
  // route, including a known path with another method.
  return std::nullopt;
}

}  // namespace velkora::testsupport
