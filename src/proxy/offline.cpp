// The offline road: answers from what was kept, with the answers given since
// laid over them; a downloaded pack's session resumed; a session's answers
// marked here when their key is kept, kept and queued; a paused clock queued.
// And the way back: the platform's marks of delivered answers recorded.
#include <charconv>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "http/request.h"
#include "json/json.h"
#include "json/raw.h"
#include "logging/logger.h"
#include "mark/mark.h"
#include "proxy/answers.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"
#include "text/timefmt.h"

namespace velkora::proxy {

namespace {

constexpr std::string_view kTryLater = "You're offline. Try again when you're connected.";
constexpr std::string_view kNotDownloaded = "You're offline, and this was not downloaded.";
constexpr std::string_view kSaved =
    "You're offline. Your answers are saved on this device and will be sent when you're back "
    "online.";
constexpr std::string_view kPlaceKept = "You're offline. Your place is kept.";
constexpr std::string_view kNotKept = "The answer could not be kept on this computer.";

struct answerIn {
  std::int64_t QuestionID = 0;
  std::string Answer;
  std::int64_t Seconds = 0;
};

std::string sessionKey(std::int64_t session) {
  return Sprintf("/api/v1/quenlo/sessions/%d", session);
}

std::string_view viewOf(const store::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string textOf(const store::Bytes& b) {
  return std::string(viewOf(b));
}

// A JSON integer literal that fits 64 bits.
std::optional<std::int64_t> rawInt(std::string_view raw) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return n;
}

// An answers post: an object whose "answers" is a list of answerIn. Absent
// when it does not read.
std::optional<std::vector<answerIn>> readAnswers(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* list = json::Find(*doc, "answers");
  std::vector<answerIn> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const json::Json& a : *list) {
    if (!a.is_object()) return std::nullopt;
    answerIn in;
    if (const json::Json* q = json::Find(a, "question_id"); q != nullptr && !q->is_null()) {
      auto n = json::ReadInt64(*q);
      if (!n) return std::nullopt;
      in.QuestionID = *n;
    }
    if (const json::Json* t = json::Find(a, "answer"); t != nullptr && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      in.Answer = t->get<std::string>();
    }
    if (const json::Json* s = json::Find(a, "seconds"); s != nullptr && !s->is_null()) {
      auto n = json::ReadInt64(*s);
      if (!n) return std::nullopt;
      in.Seconds = *n;
    }
    out.push_back(std::move(in));
  }
  return out;
}

// The body of one queued answer: {"answers": [answerIn]}.
std::string answerBody(const answerIn& a) {
  json::Json in = json::Json::object();
  in["question_id"] = a.QuestionID;
  in["answer"] = a.Answer;
  if (a.Seconds != 0) in["seconds"] = a.Seconds;
  json::Json doc = json::Json::object();
  doc["answers"] = json::Json::array({std::move(in)});
  return json::Write(doc);
}

// A text member of a parsed object: absent when missing or null, an error
// (nullopt in `ok`) when it is not a text.
bool textOf(const json::Json& object, std::string_view key, std::optional<std::string>& out) {
  const json::Json* v = json::Find(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

// One answerOut of a platform's reply, as recorded.
struct Proxy::serverMarks {
  struct mark {
    std::int64_t question = 0;
    std::optional<bool> correct;
    std::string reveal;  // raw JSON; "" for none
  };
  std::vector<mark> marks;

  // A reply that is a list of answerOut; absent when it does not read.
  static std::optional<serverMarks> read(std::string_view reply) {
    auto list = json::raw::Elements(reply);
    if (!list) return std::nullopt;
    serverMarks out;
    out.marks.reserve(list->size());
    for (std::string_view el : *list) {
      if (!el.starts_with('{')) return std::nullopt;
      mark m;
      if (auto q = json::raw::Member(el, "question_id"); q && *q != "null") {
        auto n = rawInt(*q);
        if (!n) return std::nullopt;
        m.question = *n;
      }
      if (auto c = json::raw::Member(el, "correct"); c && *c != "null") {
        if (*c == "true") {
          m.correct = true;
        } else if (*c == "false") {
          m.correct = false;
        } else {
          return std::nullopt;
        }
      }
      if (auto r = json::raw::Member(el, "reveal"); r && *r != "null") {
        m.reveal = json::raw::Compact(*r);
      }
      out.marks.push_back(std::move(m));
    }
    return out;
  }
};

void Proxy::offline(http::ResponseWriter& w, http::Request& r, const std::string& body) {
  const Context& ctx = r.ctx;
  if (auto write = schoolWriteOf(r.method, r.path, body)) {
    queueSchoolWrite(w, r, *write, body);
    return;
  }
  if (r.method == "GET") {
    auto kept = Store->Cache(ctx, cacheKey(r));
    // What a person kept is shown only to a request that acts for a person:
    // for nobody it is not kept.
    if (kept && *kept && !(*kept)->Nobodys && !forPerson(ctx)) *kept = std::nullopt;
    if (!kept || !*kept) {
      if (auto today = todaysRegister(ctx, r)) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(*today);
        return;
      }
      offlineProblem(w, kNotDownloaded);
      return;
    }
    const store::Cached& c = **kept;
    std::optional<std::string> given;
    if (auto session = WholeID(sessionPath, r.path))
      given = withGiven(ctx, *session, viewOf(c.Body));
    std::string out = given ? std::move(*given) : textOf(c.Body);
    out = withLocalVideos(ctx, r.path, std::move(out));
    if (c.Status == 200) out = withWaiting(ctx, r, std::move(out));
    w.Header().Set("Content-Type", c.ContentType);
    w.Header().Set(kKeptHeader, text::FormatUTCSeconds(text::Time::FromUnixMs(c.At)));
    w.Header().Set("Date", text::FormatHTTPDate(text::Time::FromUnixMs(Store->Now())));
    w.WriteHeader(c.Status);
    (void)w.Write(out);
    return;
  }
  if (r.method == "POST") {
    if (r.path == "/api/v1/quenlo/sessions" && keptPackSession(w, r, body)) return;
    if (auto session = WholeID(answersPath, r.path)) {
      offlineAnswers(w, r, *session, body);
      return;
    }
    if (Whole(clockPath, r.path)) {
      auto doc = json::Parse(body);
      std::optional<std::string> state;
      if (doc && doc->is_object() && textOf(*doc, "state", state) && state == "paused" &&
          Outbox != nullptr) {
        (void)Outbox->Put(ctx, "clock", "POST", r.path, outbox::Outbox::Compact(body),
                          "clock:" + r.path, true);
      }
      offlineProblem(w, kPlaceKept);
      return;
    }
  }
  offlineProblem(w, kTryLater);
}

bool Proxy::keptPackSession(http::ResponseWriter& w, http::Request& r, const std::string& body) {
  const Context& ctx = r.ctx;
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return false;
  std::int64_t pack = 0;
  if (const json::Json* p = json::Find(*doc, "pack_id"); p != nullptr && !p->is_null()) {
    auto n = json::ReadInt64(*p);
    if (!n) return false;
    pack = *n;
  }
  std::optional<std::string> mode;
  if (!textOf(*doc, "mode", mode)) return false;
  if (pack < 1) return false;
  if (mode && !mode->empty() && *mode != "practice") return false;
  // A downloaded pack and its session are a person's: nobody has none.
  if (!forPerson(ctx)) return false;

  auto downloads = Store->Downloads(ctx);
  if (!downloads) return false;
  const std::string key = Sprintf("pack:%d", pack);
  std::int64_t session = 0;
  for (const store::Download& d : *downloads) {
    if (d.Key == key) {
      session = d.SessionID;
      break;
    }
  }
  if (session <= 0) return false;
  auto kept = Store->Cache(ctx, sessionKey(session));
  if (!kept || !*kept) return false;
  w.Header().Set("Content-Type", (*kept)->ContentType);
  w.WriteHeader(201);
  const std::string_view page = viewOf((*kept)->Body);
  const auto given = withGiven(ctx, session, page);
  (void)w.Write(given ? std::string_view(*given) : page);
  return true;
}

void Proxy::offlineAnswers(http::ResponseWriter& w, http::Request& r, std::int64_t session,
                           const std::string& body) {
  const Context& ctx = r.ctx;
  auto answers = readAnswers(body);
  if (!answers || answers->empty()) {
    problem(w, 422, "No answers to keep.");
    return;
  }
  const sessionFacts f = facts(ctx, session);
  const bool replace = f.Kind == "cbt" || f.Kind == "sat";
  const bool practice = f.Mode == "practice";
  const std::string path = Sprintf("/api/v1/quenlo/sessions/%d/answers", session);

  std::string list = "[";
  bool unmarked = false;
  for (const answerIn& a : *answers) {
    const std::string dedupe = Sprintf("answers:%d:%d", session, a.QuestionID);
    if (Outbox == nullptr ||
        !Outbox->Put(ctx, "answers", "POST", path, answerBody(a), dedupe, replace)) {
      problem(w, 500, kNotKept);
      return;
    }
    store::Given given{.QuestionID = a.QuestionID, .Answer = a.Answer, .Correct = {}, .Reveal = ""};
    if (practice) {
      auto key = Store->Key(ctx, session, a.QuestionID);
      if (key && *key) {
        if (auto right = mark::Answer((*key)->Type, (*key)->Reveal, a.Answer)) {
          given.Correct = *right;
          given.Reveal = (*key)->Reveal;
        }
      }
    }
    // Where the newest answer counts, it is the one the platform will mark.
    auto kept =
        replace ? Store->ReplaceGiven(ctx, session, given) : Store->PutGiven(ctx, session, given);
    if (!kept) {
      problem(w, 500, kNotKept);
      return;
    }
    std::string correct = "null", reveal = "null";
    if (practice) {
      if (kept->Correct) {
        correct = *kept->Correct ? "true" : "false";
        if (!kept->Reveal.empty() && json::raw::Valid(kept->Reveal)) {
          reveal = json::raw::Compact(kept->Reveal);
        }
      } else {
        unmarked = true;
      }
    }
    if (list.size() > 1) list += ',';
    list +=
        Sprintf(R"({"question_id":%d,"correct":%s,"reveal":%s})", a.QuestionID, correct, reveal);
  }
  list += "]";
  if (unmarked) {
    offlineProblem(w, kSaved);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(list + "\n");
}

Proxy::sessionFacts Proxy::facts(const Context& ctx, std::int64_t session) {
  sessionFacts out;
  auto kept = Store->Cache(ctx, sessionKey(session));
  if (!kept || !*kept || (!(*kept)->Nobodys && !forPerson(ctx))) return out;
  auto doc = json::Parse(textOf((*kept)->Body));
  if (!doc || !doc->is_object()) return out;
  std::optional<std::string> mode, kind;
  if (!textOf(*doc, "mode", mode) || !textOf(*doc, "kind", kind)) return out;
  if (mode) out.Mode = *mode;
  if (kind) out.Kind = *kind;
  return out;
}

std::optional<std::string> Proxy::withGiven(const Context& ctx, std::int64_t session,
                                            std::string_view body) {
  auto given = Store->GivenIn(ctx, session);
  // The answers given are the sign-in held's, laid over its pages alone.
  if (!given || given->empty() || !ownsKept(ctx)) return std::nullopt;
  // The page is about a megabyte: it is read once, and each question is
  // written with its answer laid over straight into the page that goes out.
  const auto page = json::raw::ReadListed(body, "questions");
  if (!page) return std::nullopt;
  const auto kind = json::raw::Find(page->fields, "kind");
  const bool standard = !kind || json::raw::Unquote(*kind) == "standard";

  // What each answer lays over its question, all in one list: a question's
  // changes stand together, found by its id.
  std::vector<json::raw::Change> changes;
  changes.reserve(3 * given->size());
  std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> byQuestion;
  byQuestion.reserve(given->size());
  std::size_t growth = 0;
  for (store::Given& g : *given) {
    const std::size_t from = changes.size();
    changes.push_back({"answer", json::Quote(g.Answer)});
    if (g.Correct) changes.push_back({"correct", std::string(*g.Correct ? "true" : "false")});
    if (!g.Reveal.empty() && json::raw::Valid(g.Reveal)) {
      changes.push_back({"reveal", std::move(g.Reveal)});
    }
    for (std::size_t c = from; c < changes.size(); ++c) {
      growth += changes[c].key.size() + changes[c].value->size() + 4;
    }
    byQuestion[g.QuestionID] = {from, changes.size() - from};
  }
  auto laid = [&](std::span<const json::raw::Field> q) -> std::span<const json::raw::Change> {
    std::int64_t id = 0;
    if (auto raw = json::raw::Find(q, "id")) id = rawInt(*raw).value_or(0);
    auto it = byQuestion.find(id);
    if (it == byQuestion.end()) return {};
    // A standard session's own answer stands over the one given here.
    const auto own = json::raw::Find(q, "answer");
    if (standard && own && *own != "null") return {};
    return std::span(changes).subspan(it->second.first, it->second.second);
  };
  const json::raw::Change now{
      "server_now", json::Quote(text::FormatUTCNano(text::Time::FromUnixMs(Store->Now())))};
  auto rewritten = json::raw::Rewrite(*page, "questions", laid, std::span(&now, 1), growth);
  if (!rewritten) return std::nullopt;
  return std::move(*rewritten);
}

void Proxy::keepServerMarks(const Context& ctx, std::int64_t session, std::string_view sent,
                            std::string_view reply) {
  auto marks = serverMarks::read(reply);
  if (!marks) return;
  recordMarks(ctx, session, sent, *marks);
}

void Proxy::recordMarks(const Context& ctx, std::int64_t session, std::string_view sent,
                        const serverMarks& marks) {
  auto answers = readAnswers(sent);
  if (!answers) return;
  std::unordered_map<std::int64_t, std::string> texts;
  for (answerIn& a : *answers) texts[a.QuestionID] = std::move(a.Answer);
  // A reply may carry the marks of the whole group that went with this
  // body; only the questions this body carried are this body's to record.
  for (const serverMarks::mark& m : marks.marks) {
    auto it = texts.find(m.question);
    if (it == texts.end()) continue;
    (void)Store->ServerMark(ctx, session,
                            store::Given{.QuestionID = m.question,
                                         .Answer = it->second,
                                         .Correct = m.correct,
                                         .Reveal = m.reveal});
  }
}

void Proxy::OnSent(const outbox::Item& item, std::string_view reply) {
  schoolSent(item, reply);
  if (item.Kind == "theory") theorySent(item, reply);
  if (item.Kind != "answers" || !item.Body) return;
  auto session = WholeID(answersPath, item.Path);
  if (!session) return;
  std::shared_ptr<const serverMarks> marks;
  {
    // The items of one group come one after another with the same reply:
    // it is read once for all of them.
    std::scoped_lock lock(sentMu_);
    if (!sentMarks_ || sentReply_ != reply) {
      // A reply that does not read records nothing: no marks at all.
      auto read = serverMarks::read(reply);
      sentReply_ = std::string(reply);
      sentMarks_ = std::make_shared<const serverMarks>(read ? std::move(*read) : serverMarks{});
    }
    marks = sentMarks_;
  }
  recordMarks(afterSend(item), *session, *item.Body, *marks);
}

}  // namespace velkora::proxy
