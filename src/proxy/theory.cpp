/*
 * Serves theory questions and takes answers for marking, with kept copies and an outbox covering
 * the times when the platform cannot be reached. A question fetched online is stored as it passes
 * through, and downloadTheory keeps a whole set for a subject; nextKept picks from what is kept
 * when there is no online answer. An answer to mark is queued in the outbox and recorded in the
 * store under one id before it is sent, and the key "theory:" plus that id ties the two together.
 * The reply then settles both, either in theoryMark while the client waits or later in theorySent,
 * and the /_desktop/theory routes show each answer's state.
 */
#include "proxy/theory.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <map>
#include "auth/tokens.h"
#include "base/format.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/request.h"
#include "json/json.h"
#include "json/raw.h"
#include "logging/logger.h"
#include "outbox/outbox.h"
#include "proxy/answers.h"
#include "proxy/local.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "seal/cipher.h"
#include "store/records.h"
#include "store/store.h"
#include "text/timefmt.h"

namespace velkora::proxy {
namespace {

// The lease is three minutes and kMarkWait two, so the wait for a reply's headers ends a minute
// before the lease on the queued row does. Keep the lease the longer of the two when changing
// either.
constexpr std::chrono::milliseconds kMarkLease{180'000};
constexpr std::chrono::milliseconds kMarkWait{120'000};
constexpr std::string_view kCouldNotKeep = "The answer could not be kept on this computer.";

// The decimal value of the query parameter `name`; 0 when missing or unreadable.
std::int64_t queryInt(std::string_view query, std::string_view name) {
  // Each pass cuts one pair off the front, and the first pair with both the name and a "="
  // decides. Nothing is percent-decoded. With "a=1&after=12" the second pass returns 12, while
  // "after=12x" gives 0 because from_chars must consume the whole value.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    std::string_view v = pair.substr(eq + 1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() ? n : 0;
  }
  return 0;
}

// On failure `out` is left untouched, so callers keep whatever value they had there before.
bool readsInt(const json::Json* v, std::int64_t& out) {
  if (v == nullptr) return false;
  auto n = json::ReadInt64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

}  // namespace

// The text is kept whatever it holds, and isQuestion is set last, after the checks have passed. A
// missing or null subject_id is accepted and leaves the subject at its initial value, but one that
// is present and unreadable stops the text from counting as a question.
theoryQuestionRead theoryQuestionOf(std::string_view text) {
  theoryQuestionRead q;
  q.text = std::string(text);
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return q;
  const json::Json* id = json::Find(*doc, "id");
  if (id == nullptr || !readsInt(id, q.id)) return q;
  if (const json::Json* s = json::Find(*doc, "subject_id"); s != nullptr && !s->is_null()) {
    if (!readsInt(s, q.subject)) return q;
  }
  // An id of 0 does not count, which matches the 0 that this code uses elsewhere for "no id".
  q.isQuestion = q.id != 0;
  return q;
}

// Replays a recorded answer on the real writer. Add, unlike Set, keeps headers that occur more
// than once, and they must all be in place before WriteHeader sends them.
void copyRecorded(http::ResponseWriter& w, const http::Recorder& rec) {
  for (const auto& f : rec.ResultHeader()) w.Header().Add(f.first, f.second);
  w.WriteHeader(rec.Code());
  (void)w.Write(rec.Body());
}

// Tells a 503 that is the platform's own problem document from any other 503. theoryMark treats
// the first as a final reply and the second as a reason to try again later. The prefix match also
// accepts a type followed by parameters such as a charset.
bool markingOff(int status, std::string_view contentType) {
  return status == 503 && contentType.starts_with("application/problem+json");
}

std::string newID() {
  std::array<std::uint8_t, 12> raw{};
  if (!seal::detail::Random(raw)) {
    // The random source does not fail on a working system; a clock-based id
    // at least stays unique within this run.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // Each byte takes the clock value shifted five bits further, up to 55 for the last one, which
    // stays within a 64-bit count.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(t >> (i * 5));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(24);
  // Twelve bytes become 24 lowercase digits, high half first: 0xAF gives "af".
  for (std::uint8_t b : raw) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

// Makes stored text fit to be spliced into hand-built JSON: valid JSON goes in unchanged, and
// anything else becomes a JSON string, so hello turns into "hello". One malformed body therefore
// cannot break the whole reply.
std::string rawOrString(std::string_view text) {
  if (json::raw::Valid(text)) return std::string(text);
  return json::Quote(text);
}

// Returns false without touching the writer when the request is not one of the two theory calls,
// leaving it to the caller. True means that a reply has been written, including the 409.
bool Proxy::theory(http::ResponseWriter& w, http::Request& r) {
  const bool mark = r.method == "POST" && Whole(theoryMarkPath, r.path);
  const bool next = r.method == "GET" && Whole(theoryNextPath, r.path);
  if (!mark && !next) return false;
  // Without a school there is no platform to mark for, and no subject whose
  // questions could be the right ones.
  if (!Base || Base().empty()) {
    problem(w, 409, "Choose your school first.");
    return true;
  }
  if (mark) {
    theoryMark(w, r);
  } else {
    theoryNext(w, r);
  }
  return true;
}

// Marking gets a client with a longer header timeout, and other paths share the ordinary one. The
// slow client is built on first use; call_once makes that safe when several requests arrive
// together, and slow_ keeps the returned reference valid.
const http::Client& Proxy::clientFor(std::string_view path) {
  if (!Whole(theoryMarkPath, path)) return *Client;
  std::call_once(slowOnce_, [this] {
    slow_ = std::make_shared<const http::Client>(Client->WithHeaderTimeout(kMarkWait));
  });
  return *slow_;
}

void Proxy::theoryNext(http::ResponseWriter& w, http::Request& r) {
  const std::int64_t subject = WholeID(theoryNextPath, r.path).value_or(0);
  if (Online->Is()) {
    // The answer is recorded instead of written straight to the client, because nothing may have
    // been sent if a kept question has to take its place.
    http::Recorder rec;
    forward(rec, r);
    const bool offlineAnswer = rec.ResultHeader().Has(kOfflineHeader);
    if (rec.Code() == 200 && !offlineAnswer) {
      theoryQuestionRead q = theoryQuestionOf(rec.Body());
      if (q.isQuestion) {
        (void)Store->SeeTheoryQuestion(
            r.ctx, store::TheoryQuestion{.ID = q.id, .SubjectID = q.subject, .Body = rec.Body()});
      }
    }
    // Error statuses from the platform are passed on as they are. An answer marked with
    // kOfflineHeader is discarded, and control falls through to the kept questions.
    if (!offlineAnswer) {
      copyRecorded(w, rec);
      return;
    }
  }
  const std::int64_t after = queryInt(r.raw_query, "after");
  auto kept = nextKept(r.ctx, subject, after);
  // A store error and an empty set end the same way, in the ordinary offline reply.
  if (!kept || !*kept) {
    offline(w, r, "");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write((*kept)->Body);
}

// Walks the kept questions in a circle, starting behind `after`, and returns the first one without
// an answer. With ids 4, 7, 9 and after=7 it tries 9, then 4. If both are answered it returns 9,
// so practice can go on. An `after` that is not in the list, such as 0, starts the walk at the
// front.
Result<std::optional<store::TheoryQuestion>> Proxy::nextKept(const Context& ctx,
                                                             std::int64_t subject,
                                                             std::int64_t after) {
  auto list = Store->KeptTheoryQuestions(ctx, subject);
  if (!list) return Fail(list.error());
  if (list->empty()) return std::optional<store::TheoryQuestion>();
  auto answers = Store->TheoryAnswers(ctx);
  if (!answers) return Fail(answers.error());
  // The questions kept were downloaded, and answered, by the sign-in held.
  if (!ownsKept(ctx)) return std::optional<store::TheoryQuestion>();
  auto answered = [&](std::int64_t id) {
    for (const auto& a : *answers) {
      if (a.QuestionID == id) return true;
    }
    return false;
  };
  const std::size_t n = list->size();
  std::size_t start = 0;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < n; ++i) {
    if ((*list)[i].ID == after) {
      at = i;
      break;
    }
  }
  // The remainder wraps the last position round to the front: of three questions, position 2 gives
  // (2 + 1) % 3 = 0.
  if (at) start = (*at + 1) % n;
  std::optional<std::size_t> first;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (at && i == *at) continue;
    if (!first) first = i;
    if (!answered((*list)[i].ID)) return std::optional((*list)[i]);
  }
  if (first) return std::optional((*list)[*first]);
  // Reached when the list holds a single question and it is the one just shown, so `at` is set
  // here and that question is repeated.
  return std::optional((*list)[*at]);
}

void Proxy::theoryMark(http::ResponseWriter& w, http::Request& r) {
  if (!forPerson(r.ctx)) return notSignedIn(w);
  auto read = r.ReadBody(kMaxRequestBody);
  if (!read) {
    if (read.error().Is(http::ErrBodyTooLarge)) {
      problem(w, 413, "That is too large to send from the app.");
    } else {
      problem(w, 400, "The request could not be read.");
    }
    return;
  }
  const std::string body = outbox::Outbox::Compact(*read);
  const std::string id = newID();
  // theorySent and theoryView rebuild or take apart this key to get from the outbox row to the
  // answer, so its form must stay the same in all three places.
  const std::string dedupe = "theory:" + id;
  const std::int64_t question = WholeID(theoryMarkPath, r.path).value_or(0);

  // The subject stays 0 when the question is not in the store or the lookup fails; the answer is
  // accepted all the same.
  std::int64_t subject = 0;
  if (auto q = Store->TheoryQuestionByID(r.ctx, question); q && *q) subject = (*q)->SubjectID;

  // The row goes in before anything is sent, so that an answer whose sending fails is already
  // queued. The lease keeps it with this request until it is released or removed below.
  if (!Outbox->PutLeased(r.ctx, "theory", "POST", r.path, body, dedupe, kMarkLease)) {
    problem(w, 500, kCouldNotKeep);
    return;
  }
  // Settling the row and the answer must go through even if the client hangs up, so those calls
  // use a context that the request's cancellation does not reach.
  const Context keep = r.ctx.WithoutCancel();
  if (!Store->PutTheoryAnswer(
          r.ctx, store::TheoryAnswer{
                     .ID = id, .QuestionID = question, .SubjectID = subject, .Sent = body})) {
    (void)Outbox->Remove(keep, dedupe);
    problem(w, 500, kCouldNotKeep);
    return;
  }
  // Hands the answer over to the outbox for a later send and tells the client so with a 202 and
  // the answer's id.
  auto saved = [&] {
    (void)Outbox->Release(keep, dedupe);
    writeJSON(w, 202, json::Json{{"saved", id}});
  };
  if (!Online->Is()) {
    saved();
    return;
  }
  auto resp = do_(r.ctx, r, body);
  if (!resp) {
    // The sign-in ended meanwhile: its wipe took the answer with it.
    if (signInGone(r.ctx, &resp.error())) return signedOut(w);
    // A request that was cancelled says nothing about the connection, so the proxy is marked
    // offline only when the context is still live.
    if (!r.ctx.Done()) Online->Set(false);
    saved();
    return;
  }
  // The new token is taken before the body is read, so it is not lost if that read fails.
  if (std::string fresh = resp->Header().Get("X-New-Token"); !fresh.empty()) {
    takeNewToken(r.ctx, fresh);
  }
  auto got = resp->ReadAtMost(kMaxHeldAnswer);
  resp->Close();
  if (!got) {
    saved();
    return;
  }
  const int status = resp->Status();
  // Three outcomes: a 2xx stores the marking and removes the row; 408, 425, 429 and 5xx leave the
  // answer queued, apart from the 503 that markingOff recognises; anything else, such as a 404, is
  // final and deletes both row and answer. In the first and last cases the client gets the
  // platform's reply.
  if (status >= 200 && status <= 299) {
    if (auto marked = Store->TheoryMarked(keep, id, *got); !marked) {
      // The marking is not kept: the outbox sends the answer again, so that
      // the answer is not listed as waiting with nothing waiting.
      log().Warn("keeping a theory marking", {{"id", id}, {"err", marked.error()}});
      (void)Outbox->Release(keep, dedupe);
    } else {
      (void)Outbox->Remove(keep, dedupe);
    }
  } else if (!markingOff(status, resp->Header().Get("Content-Type")) &&
             (status == 408 || status == 425 || status == 429 || status >= 500)) {
    saved();
    return;
  } else {
    (void)Outbox->Remove(keep, dedupe);
    (void)Store->DropTheoryAnswer(keep, id);
  }
  copyHeaders(w, resp->Header());
  // Set after the headers are copied, so that the length given is that of the bytes written here.
  w.Header().Set("Content-Length", std::to_string(got->size()));
  w.WriteHeader(status);
  (void)w.Write(*got);
}

// Finishes what theoryMark left to the outbox: the id is cut from the item's key and the reply
// stored as that answer's marking. Items with other keys are ignored.
void Proxy::theorySent(const outbox::Item& item, std::string_view reply) {
  constexpr std::string_view prefix = "theory:";
  if (!item.Dedupe.starts_with(prefix)) return;
  const std::string id = item.Dedupe.substr(prefix.size());
  const Context ctx = afterSend(item);
  auto marked = Store->TheoryMarked(ctx, id, reply);
  if (marked) return;
  // The answer's sign-in was wiped meanwhile: nothing of it is kept, nor sent again.
  if (marked.error().Is(store::errStaleKey)) return;
  log().Warn("keeping a theory marking", {{"id", id}, {"err", marked.error()}});
  // The outbox deletes the sent row once this returns: put it in again under
  // its key, as a new row that outlives that delete, so that the answer is
  // sent (and marked) again rather than lost.
  if (item.Body) {
    if (auto put =
            Outbox->Put(ctx, item.Kind, item.Method, item.Path, *item.Body, item.Dedupe, true);
        !put) {
      log().Warn("queueing a theory answer again", {{"id", id}, {"err", put.error()}});
    }
  }
}

}  // namespace velkora::proxy

namespace velkora::proxy {

std::string Proxy::theoryView(const Context& ctx, const std::map<std::string, std::string>& why,
                              const store::TheoryAnswer& a) {
  auto time = [](std::int64_t ms) {
    return json::Quote(text::FormatLocal(text::Time::FromUnixMs(ms)));
  };
  // A stored result wins over a refusal, and an answer with neither is waiting. The reason goes
  // out as "why" and is left out when it is empty.
  std::string state = "waiting";
  std::string reason;
  if (a.Result) {
    state = "marked";
  } else if (auto it = why.find("theory:" + a.ID); it != why.end()) {
    state = "refused";
    reason = it->second;
  }
  std::string question = "null";
  // A question that is missing or cannot be read shows as null instead of failing the whole view.
  if (auto q = Store->TheoryQuestionByID(ctx, a.QuestionID); q && *q) {
    question = rawOrString((*q)->Body);
  }
  std::string out =
      "{\"id\":" + json::Quote(a.ID) + ",\"question_id\":" + std::to_string(a.QuestionID) +
      ",\"subject_id\":" + std::to_string(a.SubjectID) +
      ",\"sent\":" + (a.Sent ? rawOrString(*a.Sent) : "null") +
      ",\"result\":" + (a.Result ? rawOrString(*a.Result) : "null") + ",\"at\":" + time(a.At) +
      ",\"marked_at\":" + (a.MarkedAt ? time(*a.MarkedAt) : "null") +
      ",\"state\":" + json::Quote(state);
  if (!reason.empty()) out += ",\"why\":" + json::Quote(reason);
  return out + ",\"question\":" + question + "}";
}

void Proxy::TheoryRoutes(http::Mux& m) {
  // If the reasons cannot be read the map is empty, and refused answers then show as waiting.
  auto reasons = [this](const Context& ctx) {
    auto why = Outbox->RefusedWhy(ctx);
    return why ? std::move(*why) : std::map<std::string, std::string>{};
  };
  auto send = [](http::ResponseWriter& w, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body + "\n");
  };
  // The handlers copy both lambdas, since those locals are gone once this function returns, but
  // they hold the proxy by pointer, so it must outlive the mux.
  m.HandleFunc("GET /_desktop/theory",
               [this, reasons, send](http::ResponseWriter& w, http::Request& r) {
                 requestSignIn under(*this, r);
                 auto list = Store->TheoryAnswers(r.ctx);
                 if (!list) {
                   storeProblem(w, list.error());
                   return;
                 }
                 // The answers are the sign-in held's: anyone else has none.
                 if (!ownsKept(r.ctx)) list->clear();
                 const auto why = reasons(r.ctx);
                 std::string out = "[";
                 for (const auto& a : *list) {
                   // The string starts as "[", so a length above 1 means an element is already
                   // there and a comma is due.
                   if (out.size() > 1) out += ",";
                   out += theoryView(r.ctx, why, a);
                 }
                 send(w, out + "]");
               });
  m.HandleFunc("GET /_desktop/theory/{id}",
               [this, reasons, send](http::ResponseWriter& w, http::Request& r) {
                 requestSignIn under(*this, r);
                 auto a = Store->TheoryAnswerByID(r.ctx, r.PathValue("id"));
                 // A failed lookup, an unknown id and an answer that belongs to someone else get
                 // the same 404.
                 if (!a || !*a || !ownsKept(r.ctx)) {
                   problem(w, 404, "No such answer.");
                   return;
                 }
                 send(w, theoryView(r.ctx, reasons(r.ctx), **a));
               });
}

}  // namespace velkora::proxy

namespace velkora::proxy {

// Checks count and room first, then fetches, and changes the kept questions only after the list
// has been parsed and its pictures kept. A failure before that point leaves the subject's earlier
// questions as they were.
Result<void> Proxy::downloadTheory(const Context& ctx, const std::string& key, std::int64_t subject,
                                   int count) {
  auto n = downloadCount("theory", count);
  if (!n) return Fail(n.error());
  if (auto room = roomFor(ctx, subject, key, *n); !room) return room;
  // The subjects list is asked for so that it is kept for offline use.
  if (auto subjects = call(ctx, "GET", "/api/v1/quenlo/theory"); !subjects) {
    return Fail(subjects.error());
  }
  auto body = call(ctx, "GET", Sprintf("/api/v1/quenlo/theory/%d/download?count=%d", subject, *n));
  if (!body) return Fail(body.error());
  auto elements = json::raw::Elements(*body);
  if (!elements) return Fail("json: the theory download is not a list");

  std::vector<store::TheoryQuestion> questions;
  std::string name;
  for (std::string_view el : *elements) {
    const theoryQuestionRead q = theoryQuestionOf(el);
    if (!q.isQuestion) continue;
    // The element's own text is stored, not a re-encoded form, so an offline reply has the same
    // bytes as the download.
    questions.push_back({.ID = q.id, .SubjectID = q.subject, .Body = std::string(el)});
    // The title takes its name from the first question that has a non-empty subject string.
    if (name.empty()) {
      if (auto s = json::raw::Member(el, "subject")) name = json::raw::Unquote(*s).value_or("");
    }
  }
  if (auto kept = keepPictures(ctx, key, {*body}); !kept) return kept;

  // A download that cannot be recorded must not leave its questions as the
  // subject's downloaded ones with no download to remove them by.
  auto before = Store->KeptTheoryQuestions(ctx, subject);
  if (!before) return Fail(before.error());
  if (auto kept = Store->KeepTheoryQuestions(ctx, subject, questions); !kept) return kept;

  store::Download d;
  d.Key = key;
  d.Kind = "theory";
  d.RefID = subject;
  d.Title = name + " theory";
  d.SubjectID = subject;
  d.Questions = static_cast<int>(questions.size());
  d.Bytes = static_cast<std::int64_t>(body->size());
  auto put = Store->PutDownload(ctx, d, {}, {});
  if (!put) {
    // Puts the earlier set back without the caller's cancellation, which may be the very reason
    // the record failed. The caller still gets the error from PutDownload.
    if (auto back = Store->KeepTheoryQuestions(ctx.WithoutCancel(), subject, *before); !back) {
      log().Warn("putting a subject's theory questions back",
                 {{"subject", subject}, {"err", back.error()}});
    }
  }
  return put;
}

}  // namespace velkora::proxy
