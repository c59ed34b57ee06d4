// The platform's school rows, played from SchoolContent.
#include "support/platform_school.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

namespace velkora::testsupport {
namespace {

using json = nlohmann::ordered_json;

// Gives 0 to 15, or -1 for a character that is not a hex digit; param relies on the -1 to leave a
// broken escape alone.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first value of `name` in a raw query, decoded ("+" is a space).
std::optional<std::string> param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A pair without '=' is compared whole, so a bare name gives an empty string, while an absent
    // one gives nullopt. Names are compared as sent; only values are decoded.
    if (pair.substr(0, eq) == name) {
      std::string_view v = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      std::string out;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && hexDigit(v[i + 1]) >= 0 &&
                   hexDigit(v[i + 2]) >= 0) {
          out += static_cast<char>(hexDigit(v[i + 1]) * 16 + hexDigit(v[i + 2]));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Tests the type before reading the number, since get would throw on a string. Zero, negative
// numbers and fractions such as 5.0 are refused.
bool positive(const json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() > 0;
}

// The object element of `list` whose `student_id` is `id`, or nullptr.
json* byStudent(json& list, std::int64_t id) {
  for (auto& el : list) {
    if (el.is_object() && el.contains("student_id") && el["student_id"].is_number_integer() &&
        el["student_id"].get<std::int64_t>() == id) {
      return &el;
    }
  }
  return nullptr;
}

// Builds a sheet's page in which the three students start with the same scores. The ordered JSON
// type keeps the members in the order written here.
std::string sheetPage(std::int64_t cs, std::string subject, std::int64_t term, const json& scores) {
  json rows = json::array();
  const std::pair<std::int64_t, const char*> students[] = {{1, "Ada"}, {2, "Bayo"}, {3, "Chidi"}};
  for (const auto& [id, name] : students) {
    rows.push_back({{"student_id", id}, {"name", name}, {"scores", scores}});
  }
  return json{{"class_subject", {{"id", cs}, {"subject_name", std::move(subject)}}},
              {"term_id", term},
              {"rows", rows}}
      .dump();
}

}  // namespace

SchoolContent SchoolContent::Fixture() {
  SchoolContent s;
  // The null exam keeps its key with no score yet, whereas term 20 starts with no score keys at
  // all.
  s.sheets[{5, 2}] = sheetPage(5, "Mathematics", 2, {{"ca1", 10}, {"exam", nullptr}});
  s.sheets[{5, 20}] = sheetPage(5, "Mathematics", 20, json::object());
  s.registers[{9, "2026-12-14"}] = R"([{"student_id":1,"status":"present"},)"
                                   R"({"student_id":2,"status":"absent","remark":"sick"}])";
  s.threads[7] = R"({"from_school":true,"student":"Ada Obi","messages":[)"
                 R"({"id":41,"sender":"Mrs Obi","from_school":false,"mine":false,)"
                 R"("body":"Ada will be late today.","sent_at":"2026-12-14T07:00:00Z"}]})";
  return s;
}

// The row holds a weak pointer, so the platform does not keep the school alive. Once the last
// handle is gone the row answers nullopt; while a call runs, the locked pointer keeps the object
// in place.
std::shared_ptr<SchoolRows> AddSchool(Platform& p) {
  auto s = std::make_shared<SchoolRows>();
  std::weak_ptr<SchoolRows> weak = s;
  p.AddRow([weak](Platform&, const Call& c) -> std::optional<Reply> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->row(c);
  });
  return s;
}

// Goes through the recorded calls once and keeps repeats, so a token sent twice is listed twice. A
// body that is not JSON adds nothing beyond the call's bearer.
std::vector<std::string> TokensReceived(Platform& p, std::string_view host) {
  std::vector<std::string> out;
  for (const Call& c : p.Calls()) {
    if (!host.empty() && !c.header.Get("Host").starts_with(host)) continue;
    if (std::string bearer = c.Bearer(); !bearer.empty()) out.push_back(std::move(bearer));
    const auto body = json::parse(c.body, nullptr, false);
    if (body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()) {
      out.push_back(body["refresh_token"].get<std::string>());
    }
  }
  return out;
}

// Returns a copy made under the lock, so later writes do not alter it. Like Register and Thread,
// it must not be called from inside With: that holds the same mutex, which is not recursive.
std::string SchoolRows::Sheet(std::int64_t classSubject, std::int64_t term) {
  std::scoped_lock lock(mu_);
  auto it = content_.sheets.find({classSubject, term});
  return it == content_.sheets.end() ? "" : it->second;
}

std::string SchoolRows::Register(std::int64_t arm, const std::string& date) {
  std::scoped_lock lock(mu_);
  auto it = content_.registers.find({arm, date});
  return it == content_.registers.end() ? "" : it->second;
}

std::string SchoolRows::Thread(std::int64_t student) {
  std::scoped_lock lock(mu_);
  auto it = content_.threads.find(student);
  return it == content_.threads.end() ? "" : it->second;
}

std::optional<Reply> SchoolRows::row(const Call& c) {
  static const re2::RE2 sheetPath(R"(/api/v1/results/class-subjects/(\d+)/sheet)");
  static const re2::RE2 registerPath(R"(/api/v1/schools/arms/(\d+)/attendance)");
  static const re2::RE2 threadPath(R"(/api/v1/school/messages/students/(\d+))");

  // Held for the whole call, so a PUT or POST reads, changes and stores its page with no other
  // write in between.
  std::scoped_lock lock(mu_);
  SchoolContent& s = content_;
  std::int64_t id = 0;

  if (c.method == "GET" && c.path == "/api/v1/school") {
    return Reply::JSON(200, json{{"name", s.name},
                                 {"slug", s.slug},
                                 {"branding", {{"display_name", s.displayName}}},
                                 {"timezone", s.timezone}}
                                .dump());
  }

  if (re2::RE2::FullMatch(c.path, sheetPath, &id)) {
    if (c.method == "GET") {
      std::int64_t term = 0;
      const auto t = param(c.query, "term_id");
      // Eighteen digits at most fit a signed 64-bit number. A missing or non-numeric term is 422,
      // while a well-formed term with no sheet is 404.
      if (!t || !re2::RE2::FullMatch(*t, R"((\d{1,18}))", &term)) {
        return Reply::Problem(422, "Name the term.");
      }
      auto it = s.sheets.find({id, term});
      if (it == s.sheets.end()) return Reply::Problem(404, "No sheet for that term.");
      return Reply::JSON(200, it->second);
    }
    if (c.method == "PUT") {
      const auto body = json::parse(c.body, nullptr, false);
      if (!body.is_object() || !body.contains("term_id") || !positive(body["term_id"]) ||
          !body.contains("rows") || !body["rows"].is_array()) {
        return Reply::Problem(422, "The sheet does not read.");
      }
      auto it = s.sheets.find({id, body["term_id"].get<std::int64_t>()});
      if (it == s.sheets.end()) return Reply::Problem(404, "No sheet for that term.");
      // The edits go to a parsed copy, and a 422 from the loop leaves the stored sheet untouched.
      // This parse throws on bad JSON, so a planted sheet must be valid before it is written to,
      // though GET returns it as it is.
      json page = json::parse(it->second);
      for (const auto& r : body["rows"]) {
        if (!r.is_object() || !r.contains("student_id") || !positive(r["student_id"])) {
          return Reply::Problem(422, "A row does not read.");
        }
        json* mine = byStudent(page["rows"], r["student_id"].get<std::int64_t>());
        if (mine == nullptr) return Reply::Problem(422, "A student is not on this sheet.");
        // Scores are left out here because copying them would replace the whole object and lose
        // the keys the request did not name.
        for (const auto& [k, v] : r.items()) {
          if (k != "scores") (*mine)[k] = v;
        }
        // Merges key by key: {"exam": 55} over {"ca1": 10, "exam": null} leaves ca1 at 10 and sets
        // exam to 55. A null sent for a score is stored as null; the key is not removed. Scores
        // that are not an object are ignored.
        if (r.contains("scores") && r["scores"].is_object()) {
          if (!(*mine)["scores"].is_object()) (*mine)["scores"] = json::object();
          for (const auto& [k, v] : r["scores"].items()) (*mine)["scores"][k] = v;
        }
      }
      it->second = page.dump();
      return Reply::JSON(200, it->second);
    }
    // A known path with another method is left to the caller, as no reply is made here.
    return std::nullopt;
  }

  if (re2::RE2::FullMatch(c.path, registerPath, &id)) {
    if (c.method == "GET") {
      const auto date = param(c.query, "date");
      if (!date || date->empty()) return Reply::Problem(422, "Name the date.");
      auto it = s.registers.find({id, *date});
      // Unlike a sheet, a register that does not exist is no error: it reads as an empty array.
      return Reply::JSON(200, it == s.registers.end() ? "[]" : it->second);
    }
    if (c.method == "PUT") {
      const auto body = json::parse(c.body, nullptr, false);
      if (!body.is_object() || !body.contains("date") || !body["date"].is_string() ||
          body["date"].get<std::string>().empty() || !body.contains("marks") ||
          !body["marks"].is_array()) {
        return Reply::Problem(422, "The register does not read.");
      }
      std::string& kept = s.registers[{id, body["date"].get<std::string>()}];
      json marks = kept.empty() ? json::array() : json::parse(kept);
      for (const auto& m : body["marks"]) {
        if (!m.is_object() || !m.contains("student_id") || !positive(m["student_id"]) ||
            !m.contains("status") || !m["status"].is_string()) {
          return Reply::Problem(422, "A mark does not read.");
        }
        // The search covers marks appended earlier in this same request, so a student named twice
        // ends with one mark, the later values on top.
        json* mine = byStudent(marks, m["student_id"].get<std::int64_t>());
        if (mine == nullptr) {
          marks.push_back(m);
          continue;
        }
        // Members the request does not name stay. Setting student 2 to "present" in the fixture's
        // register keeps the remark "sick" unless a new remark is sent.
        for (const auto& [k, v] : m.items()) (*mine)[k] = v;
      }
      kept = marks.dump();
      return Reply::JSON(200, kept);
    }
    return std::nullopt;
  }

  if (c.method == "GET" && re2::RE2::FullMatch(c.path, threadPath, &id)) {
    auto it = s.threads.find(id);
    if (it == s.threads.end()) return Reply::Problem(404, "No such student.");
    return Reply::JSON(200, it->second);
  }

  if (c.method == "POST" && c.path == "/api/v1/school/messages") {
    const auto body = json::parse(c.body, nullptr, false);
    if (!body.is_object() || !body.contains("student_id") || !positive(body["student_id"])) {
      return Reply::Problem(422, "Name the student.");
    }
    const std::int64_t student = body["student_id"].get<std::int64_t>();
    auto it = s.threads.find(student);
    // A message cannot open a thread: the student must already have one.
    if (it == s.threads.end()) return Reply::Problem(404, "No such student.");
    if (!body.contains("body") || !body["body"].is_string() ||
        body["body"].get<std::string>().empty()) {
      return Reply::Problem(422, "The message is empty.");
    }
    json thread = json::parse(it->second);
    // A client key that is missing or not a string counts as no key, and the message is then added
    // each time it is sent.
    const std::string key = body.contains("client_key") && body["client_key"].is_string()
                                ? body["client_key"].get<std::string>()
                                : std::string();
    // A repeated key answers the message as the thread holds it, even if the new text differs, and
    // adds nothing. If a test has since removed that message from the thread, the loop finds no
    // match and a new one is made. Keys are held per student, so two threads can use the same one.
    if (!key.empty()) {
      auto seen = s.keys[student].find(key);
      if (seen != s.keys[student].end()) {
        for (const auto& m : thread["messages"]) {
          if (m.value("id", std::int64_t{0}) == seen->second) return Reply::JSON(200, m.dump());
        }
      }
    }
    // Ids come from one counter shared by all threads, starting at 900 unless a test changes it,
    // and are taken only after the checks, so a refused or repeated message uses none.
    const std::int64_t mid = s.nextMessage++;
    json message{
        {"id", mid},    {"sender", s.sender},   {"from_school", thread.value("from_school", false)},
        {"mine", true}, {"body", body["body"]}, {"sent_at", s.sentAt}};
    if (!thread["messages"].is_array()) thread["messages"] = json::array();
    thread["messages"].push_back(message);
    it->second = thread.dump();
    // Recorded once the message is in the stored thread, so that a retry with this key finds it
    // there.
    if (!key.empty()) s.keys[student][key] = mid;
    return Reply::JSON(201, message.dump());
  }
  return std::nullopt;
}

}  // namespace velkora::testsupport
