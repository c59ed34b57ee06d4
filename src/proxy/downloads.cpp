// Downloads for offline use: packs, subjects and lessons fetched in the
// background, one at a time, through the forwarding road, so that every page,
// session page and picture is kept as it passes; the download is recorded last.
#include "proxy/downloads.h"

#include <openssl/evp.h>

#include <set>
#include <utility>

#include "base/format.h"
#include "json/json.h"
#include "logging/logger.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {

// Compared by identity through Error::Is: downloadLesson goes on to the next picture on this error
// and stops on others.
const Error notKept("not kept");

namespace {

constexpr std::string_view kImages = "/api/v1/qbank/images/";
// roomFor works out the used places as this number less the room the store reports, so the two
// must count against the same limit.
constexpr int kSubjectLimit = 50;

store::Bytes bytesOf(std::string_view s) {
  return store::Bytes(s.begin(), s.end());
}

// The member `key` of an object, or nullptr when absent or null.
const json::Json* member(const json::Json& object, std::string_view key) {
  const json::Json* v = json::Find(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// An absent or null member reads as 0, while a value of the wrong type is an error naming the key.
// Callers therefore take 0 to mean "none given". textOf and boolOf follow the same rule with ""
// and false.
Result<std::int64_t> intOf(const json::Json& object, std::string_view key) {
  const json::Json* v = member(object, key);
  if (v == nullptr) return std::int64_t{0};
  auto n = json::ReadInt64(*v);
  if (!n) return Fail(Error::Wrapping(Sprintf("json: %s: %s", key, n.error().Text()), {n.error()}));
  return *n;
}

Result<std::string> textOf(const json::Json& object, std::string_view key) {
  const json::Json* v = member(object, key);
  if (v == nullptr) return std::string();
  auto s = json::ReadString(*v);
  if (!s) return Fail(Error::Wrapping(Sprintf("json: %s: %s", key, s.error().Text()), {s.error()}));
  return *s;
}

Result<bool> boolOf(const json::Json& object, std::string_view key) {
  const json::Json* v = member(object, key);
  if (v == nullptr) return false;
  auto b = json::ReadBool(*v);
  if (!b) return Fail(Error::Wrapping(Sprintf("json: %s: %s", key, b.error().Text()), {b.error()}));
  return *b;
}

// Valid JSON that is a list or a plain value is refused as well, so callers can look up members
// without checking the kind again.
Result<json::Json> objectOf(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(Sprintf("json: cannot read %s as an object", json::KindOf(*doc)));
  }
  return std::move(*doc);
}

// The bytes escapeKey leaves as they are within one path segment. '/' is not among them, since
// escapeKey lets it through by itself, and neither is '%', so a key that already holds "%2F" goes
// out as "%252F" and keeps its meaning.
bool segmentByteStays(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Jobs.

json::Json JobJSON(const Job& job) {
  json::Json out = json::Json::object();
  out["state"] = job.State;
  out["done"] = job.Done;
  out["total"] = job.Total;
  // The error and the full subject are written only when set, so a reader can take their presence
  // as the sign.
  if (!job.Error.empty()) out["error"] = job.Error;
  if (job.FullSubject != 0) out["full_subject"] = job.FullSubject;
  return out;
}

json::Json JobsJSON(const std::map<std::string, Job>& jobs) {
  json::Json out = json::Json::object();
  for (const auto& [key, job] : jobs) out[key] = JobJSON(job);
  return out;
}

// Destroying a std::thread that is still joinable ends the process, and the threads use this
// object, so they are joined first.
jobs::~jobs() {
  close();
}

// Closing and taking the list happen under one lock, so no thread can be added after the swap. The
// joins come after the lock is released, so that a task reaching run meanwhile is not left waiting
// for a lock held by the one joining it. A second call finds an empty list.
void jobs::close() {
  std::vector<std::thread> running;
  {
    std::scoped_lock lock(threadsMu_);
    closed_ = true;
    running.swap(threads_);
  }
  for (auto& t : running) t.join();
}

void jobs::set(const std::string& key, const std::function<void(Job&)>& change) {
  std::scoped_lock lock(mu_);
  apply(key, change);
}

// The era is compared under the same lock as the change, so forget cannot slip in between. A job
// begun in era 3 that reports after forget has made it 4 changes nothing, and its entry is not
// made anew.
void jobs::set(std::uint64_t era, const std::string& key, const std::function<void(Job&)>& change) {
  std::scoped_lock lock(mu_);
  if (era == era_) apply(key, change);
}

// Both forms of set call this with mu_ held, and the change runs under that lock. A key seen for
// the first time starts as "waiting" before the change is applied.
void jobs::apply(const std::string& key, const std::function<void(Job&)>& change) {
  auto [it, made] = byID_.try_emplace(key);
  if (made) it->second.State = "waiting";
  change(it->second);
}

std::uint64_t jobs::era() {
  std::scoped_lock lock(mu_);
  return era_;
}

// Returns a copy, so the caller can walk it without the lock while downloads go on reporting.
std::map<std::string, Job> jobs::snapshot() {
  std::scoped_lock lock(mu_);
  return byID_;
}

// Clearing the list and moving the era on are one step under the lock. With the clearing alone, a
// download still running would put its job back at its next report.
void jobs::forget() {
  std::scoped_lock lock(mu_);
  byID_.clear();
  ++era_;
}

// Reads closed_ under the lock that close sets it under: a thread is either in the list that close
// joins or not started at all.
void jobs::run(const std::string& key, std::optional<std::uint64_t> era, logging::Logger* log,
               std::function<void()> task) {
  std::scoped_lock lock(threadsMu_);
  if (closed_) return;
  threads_.emplace_back([this, key, log, era, task = std::move(task)] {
    // An exception that left a thread's function would end the process. RunCaught hands it back as
    // an error instead, and the job is shown as failed with its text.
    if (auto threw = logging::RunCaught(log ? *log : *logging::Discard(), "download", task)) {
      const auto failed = [&](Job& j) {
        j.State = "failed";
        j.Error = threw->Text();
        j.FullSubject = 0;
      };
      if (era) {
        set(*era, key, failed);
      } else {
        set(key, failed);
      }
    }
  });
}

// ---- Package functions.

void Proxy::setJob(const Context& ctx, const std::string& key,
                   const std::function<void(Job&)>& change) {
  // StartDownload puts the era into the context, so the steps below need not pass it along. A
  // context without one changes the job whatever the era.
  if (const jobEra* era = ctx.Value<jobEra>()) {
    jobs.set(era->value, key, change);
  } else {
    jobs.set(key, change);
  }
}

// The kind is part of the key, so pack 12 ("pack:12") and lesson 12 ("lesson:12") are separate
// jobs and separate records.
std::string downloadKey(std::string_view kind, std::int64_t id) {
  return std::string(kind) + ":" + std::to_string(id);
}

// A theory count outside 1 to 50 falls back to 20: 0 and 51 both give 20, and 50 stays 50. A
// subject count outside 1 to 200 is refused instead. Other kinds get their count back unchanged.
Result<int> downloadCount(std::string_view kind, int count) {
  if (kind == "theory") return count <= 0 || count > 50 ? 20 : count;
  if (kind == "subject") {
    if (count < 1 || count > 200) return Fail("choose 1 to 200 questions");
  }
  return count;
}

// Works byte by byte, so a UTF-8 letter becomes several escapes: "a b/é.png" gives
// "a%20b/%C3%A9.png". Slashes stay and go on dividing the path, which is why keepPictures puts a
// key through safeKey first.
std::string escapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    // Unsigned, because a byte above 127 could otherwise be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || segmentByteStays(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Checks the key piece by piece between slashes. "a/b.png" passes; "", "/a", "a//b", "a/" and
// "../a" do not, as each has a piece that is empty or made of dots alone.
bool safeKey(std::string_view key) {
  for (;;) {
    const auto slash = key.find('/');
    const std::string_view piece = key.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    key.remove_prefix(slash + 1);
  }
}

// Reports each non-empty string whose member name ends in "image_key", at any depth. The same key
// is reported as often as it occurs; keepPictures drops the repeats. The stack holds pointers into
// the value, so the callback must not change the document.
void imageKeys(const json::Json& value, const std::function<void(const std::string&)>& found) {
  // A stack of values still to walk: deep documents cost memory, not stack.
  std::vector<const json::Json*> todo{&value};
  while (!todo.empty()) {
    const json::Json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      // Pushed in reverse so that members are walked in the order they came.
      std::vector<const json::Json*> children;
      for (const auto& [name, item] : v->items()) {
        constexpr std::string_view suffix = "image_key";
        const std::string_view n = name;
        if (n.size() >= suffix.size() && n.substr(n.size() - suffix.size()) == suffix) {
          if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
            // Found in walking order: handled after the stack catches up below.
            found(item.get_ref<const std::string&>());
          }
          // A member with such a name is not walked into, even when its value is an object or a
          // list.
          continue;
        }
        children.push_back(&item);
      }
      for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
    } else if (v->is_array()) {
      // The last value pushed is the first taken, so pushing [a, b] as b, a walks a first.
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.push_back(&*it);
    }
  }
}

// Reads a session page without failing: one that is not an object, or has a member of the wrong
// kind, gives back the defaults. sessionFor needs just the open flag to decide whether the page
// can be used.
openedSession openSession(std::string_view page) {
  openedSession out;
  auto doc = objectOf(page);
  if (!doc) return out;
  auto id = intOf(*doc, "id");
  auto title = textOf(*doc, "title");
  const json::Json* finished = json::Find(*doc, "finished_at");
  const json::Json* questions = json::Find(*doc, "questions");
  if (!id || !title) return out;
  if (finished != nullptr && !finished->is_null() && !finished->is_string()) return out;
  if (questions != nullptr && !questions->is_null() && !questions->is_array()) return out;
  out.id = *id;
  out.title = *title;
  out.questions = questions != nullptr && questions->is_array() ? int(questions->size()) : 0;
  // Open means a non-zero id and no finishing time. Id 7 with "finished_at" null is open; with a
  // time in it the id and title are still filled in, but the session is not open.
  out.open = out.id != 0 && (finished == nullptr || finished->is_null());
  return out;
}

// Gives the first bytes of the SHA-256 digest, two hex digits for each: 8 bytes make 16
// characters. Asking for more than the digest's 32 gives 64 characters, as the loop also stops at
// n.
std::string digestHex(std::string_view text, std::size_t bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes && i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// ---- The downloads.

std::string Proxy::StartDownload(std::string_view kind, std::int64_t id, int count,
                                 const Context& asked) {
  // Returns at once with the key to follow the job by, or "" when nothing was started; the
  // fetching is done on a thread of jobs.
  const std::string key = downloadKey(kind, id);
  // The download belongs to the sign-in that asked for it: that sign-in's
  // wipe ends it, nothing it fetches is kept after that wipe, and its job is
  // listed no more. The era comes first: a wipe between the two then hides
  // the job of a download that runs under the sign-in it left.
  const std::uint64_t era = jobs.era();
  std::optional<underSignIn> under = signedRequest(life_);
  // Asked for with nobody signed in, or by a sign-in that has ended since (a
  // sign-out and another's sign-in between the ask and now): nothing to keep
  // for anybody, no job, and so no key to follow one by.
  const sentUnder* named = asked.Value<sentUnder>();
  if (!under || !forPerson(under->ctx) ||
      (named != nullptr && named->signIn != under->ctx.Value<sentUnder>()->signIn)) {
    // No task will take this sign-in context over, so it is ended here.
    if (under) under->end();
    return "";
  }
  // From here the era travels with the context, and setJob finds it there.
  under->ctx = under->ctx.WithValue(jobEra{era});
  // Replaces the whole job, so the error and counts of an earlier try under the same key do not
  // show. It is done before the thread starts; done after, it could overwrite what the thread had
  // already reported.
  jobs.set(era, key, [](Job& j) {
    j = Job();
    j.State = "waiting";
  });
  logging::Logger* logTo = &log();
  // The task outlives this call, so it takes the kind as a string of its own and a copy of the
  // sign-in context, which it must end itself.
  jobs.run(key, era, logTo, [this, kind = std::string(kind), key, id, count, under = *under] {
    // Ends the context on every way out, including the early returns and an exception from
    // runDownload.
    struct ending {
      const Context::Cancel& end;
      ~ending() { end(); }
    } endAtReturn{under.end};
    const Context& ctx = under.ctx;
    // Held until the task returns, which is what makes downloads run one at a time. Later ones sit
    // here with their job still "waiting".
    std::scoped_lock one(jobs.one);
    // A download still waiting its turn when the app closes, or when its
    // sign-in ends, is not begun.
    if (ctx.Done()) return;
    // Nor is one whose sign-in had gone before it was asked for: what it would
    // keep has nobody to belong to.
    if (!forPerson(ctx)) {
      setJob(ctx, key, [](Job& j) {
        j.State = "failed";
        j.Error = std::string(kNotSignedInText);
      });
      return;
    }
    setJob(ctx, key, [](Job& j) { j.State = "working"; });
    auto done = runDownload(ctx, kind, key, id, count);
    // The wipe forgot the job with the rest of the person's things.
    if (signInGone(ctx, nullptr)) return;
    setJob(ctx, key, [&](Job& j) {
      j.Error.clear();
      j.FullSubject = 0;
      if (done) {
        j.State = "done";
        return;
      }
      j.State = "failed";
      j.Error = done.error().Text();
      // A full subject also gives its number, which JobJSON shows as "full_subject", so the reader
      // can tell which subject needs room. Such a failure is left out of the warning below.
      if (const auto* full = done.error().As<store::SubjectFullError>()) {
        j.FullSubject = full->SubjectID;
      }
    });
    if (!done && done.error().As<store::SubjectFullError>() == nullptr) {
      log().Warn("download", {{"key", key}, {"err", done.error()}});
    }
  });
  return key;
}

// The pack, subject and lesson downloads below call PutDownload as their last step, so one that
// fails earlier records nothing, though what it already fetched may have been kept.
Result<void> Proxy::runDownload(const Context& ctx, const std::string& kind, const std::string& key,
                                std::int64_t id, int count) {
  if (kind == "pack") return downloadPack(ctx, key, id);
  if (kind == "subject") return downloadSubject(ctx, key, id, count);
  if (kind == "lesson") return downloadLesson(ctx, key, id);
  if (kind == "theory") return downloadTheory(ctx, key, id, count);
  return Fail(Sprintf("unknown download %q", kind));
}

Result<void> Proxy::roomFor(const Context& ctx, std::int64_t subject, const std::string& key,
                            int count) {
  auto room = Store->Room(ctx, subject, key);
  if (!room) return Fail(room.error());
  // A negative room counts as none, which keeps the used number from going above the limit. With
  // 10 places left and 30 wanted, the error says 40 used and 30 wanted.
  const int left = std::max(0, *room);
  if (left >= count) return Ok();
  return Fail(
      store::SubjectFullError{.SubjectID = subject, .Used = kSubjectLimit - left, .Want = count}
          .AsError());
}

// Reads the pack's view for its version and whether answers are offered, fetches that version's
// document, checks the room, gets a session, keeps the pictures and records the download. The room
// is checked before the session so that a full subject does not cause one to be started on the
// platform.
Result<void> Proxy::downloadPack(const Context& ctx, const std::string& key, std::int64_t pack) {
  const std::string path = "/api/v1/quenlo/packs/" + std::to_string(pack);
  auto viewText = call(ctx, "GET", path);
  if (!viewText) return Fail(viewText.error());
  auto view = objectOf(*viewText);
  if (!view) return Fail(view.error());
  auto title = textOf(*view, "title");
  if (!title) return Fail(title.error());
  auto subject = intOf(*view, "subject_id");
  if (!subject) return Fail(subject.error());
  std::int32_t version = 0;
  if (const json::Json* v = member(*view, "version")) {
    auto n = json::ReadInt<std::int32_t>(*v);
    if (!n) return Fail(Error::Wrapping("json: version: " + n.error().Text(), {n.error()}));
    version = *n;
  }
  auto offered = boolOf(*view, "answers_offline");
  if (!offered) return Fail(offered.error());

  // Version 3 gives "answers=true&version=3" when answers are offered and "version=3" when not. A
  // view without a version asks for version 0.
  const std::string query =
      (*offered ? "answers=true&" : "") + std::string("version=") + std::to_string(version);
  auto docText = call(ctx, "GET", path + "/download?" + query);
  if (!docText) return Fail(docText.error());
  auto doc = objectOf(*docText);
  if (!doc) return Fail(doc.error());
  auto included = boolOf(*doc, "answers_included");
  if (!included) return Fail(included.error());
  const json::Json* questions = member(*doc, "questions");
  if (questions != nullptr && !questions->is_array()) {
    return Fail(Sprintf("json: questions: cannot read %s as a list", json::KindOf(*questions)));
  }

  std::map<std::int64_t, int> perSubject;
  std::vector<store::KeyRow> keys;
  int count = 0;
  if (questions != nullptr) {
    for (const auto& q : *questions) {
      if (!q.is_object()) {
        return Fail(Sprintf("json: questions: cannot read %s as an object", json::KindOf(q)));
      }
      auto id = intOf(q, "id");
      if (!id) return Fail(id.error());
      std::int64_t own = 0;
      std::string type;
      if (const json::Json* inner = member(q, "question")) {
        if (!inner->is_object()) {
          return Fail(Sprintf("json: question: cannot read %s as an object", json::KindOf(*inner)));
        }
        auto t = textOf(*inner, "type");
        if (!t) return Fail(t.error());
        auto s = intOf(*inner, "subject_id");
        if (!s) return Fail(s.error());
        type = *t;
        own = *s;
      }
      ++count;
      // A question that names no subject counts towards the pack's own. In a pack of subject 4,
      // questions with subjects 0, 4 and 9 give two for subject 4 and one for subject 9.
      ++perSubject[own != 0 ? own : *subject];
      // Goes by what the document says it holds, not by what the view offered. A question without
      // a "reveal" is still counted but gets no key row.
      if (*included) {
        if (const json::Json* reveal = member(q, "reveal")) {
          keys.push_back({.QuestionID = *id, .Type = type, .Reveal = json::Write(*reveal)});
        }
      }
    }
  }
  // Each subject the pack touches needs room for its own share, and the first one without it ends
  // the download.
  for (const auto& [s, n] : perSubject) {
    if (auto room = roomFor(ctx, s, key, n); !room) return room;
  }

  json::Json body = json::Json::object();
  body["mode"] = "practice";
  body["pack_id"] = pack;
  auto sess = sessionFor(ctx, key, body);
  if (!sess) return Fail(sess.error());
  // The document and the session page may name the same pictures; passing both in one call fetches
  // a shared one once and gives the job a single total.
  if (auto kept = keepPictures(ctx, key, {*docText, sess->page}); !kept) return kept;

  store::Download d;
  d.Key = key;
  d.Kind = "pack";
  d.RefID = pack;
  d.Version = version;
  d.Title = *title;
  d.SubjectID = *subject;
  d.SessionID = sess->id;
  d.Answers = *included;
  d.Questions = count;
  // The size of the document alone; the session page and the pictures are not counted in it.
  d.Bytes = static_cast<std::int64_t>(docText->size());
  d.PerSubject = std::move(perSubject);
  return Store->PutDownload(ctx, d, bytesOf(*docText), keys);
}

// The count is checked before the store is asked for room, and both come before a session is
// started. The session's page stands in for a document here, so the title, the number of questions
// and the size are taken from it.
Result<void> Proxy::downloadSubject(const Context& ctx, const std::string& key,
                                    std::int64_t subject, int count) {
  auto n = downloadCount("subject", count);
  if (!n) return Fail(n.error());
  if (auto room = roomFor(ctx, subject, key, *n); !room) return room;
  json::Json body = json::Json::object();
  body["count"] = *n;
  body["mode"] = "practice";
  body["subject_id"] = subject;
  auto sess = sessionFor(ctx, key, body);
  if (!sess) return Fail(sess.error());
  if (auto kept = keepPictures(ctx, key, {sess->page}); !kept) return kept;

  store::Download d;
  d.Key = key;
  d.Kind = "subject";
  d.RefID = subject;
  d.Title = sess->title;
  d.SubjectID = subject;
  d.SessionID = sess->id;
  // What the session really holds, which may differ from the count asked for.
  d.Questions = sess->questions;
  d.Bytes = static_cast<std::int64_t>(sess->page.size());
  return Store->PutDownload(ctx, d, {}, {});
}

Result<void> Proxy::downloadLesson(const Context& ctx, const std::string& key,
                                   std::int64_t reading) {
  auto text = call(ctx, "GET", "/api/v1/readings/" + std::to_string(reading));
  if (!text) return Fail(text.error());
  auto doc = objectOf(*text);
  if (!doc) return Fail(doc.error());
  auto title = textOf(*doc, "title");
  if (!title) return Fail(title.error());
  auto subject = intOf(*doc, "subject_id");
  if (!subject) return Fail(subject.error());
  std::vector<std::string> addresses;
  if (const json::Json* images = member(*doc, "images")) {
    if (!images->is_object()) {
      return Fail(Sprintf("json: images: cannot read %s as a map", json::KindOf(*images)));
    }
    // The images map names to addresses, and only the addresses are used. They are gathered first
    // so that the job's total is known before the first fetch.
    for (const auto& [name, address] : images->items()) {
      auto a = json::ReadString(address);
      if (!a) return Fail(Error::Wrapping("json: images: " + a.error().Text(), {a.error()}));
      addresses.push_back(*a);
    }
  }
  setJob(ctx, key, [&](Job& j) { j.Total = static_cast<int>(addresses.size()); });
  for (const auto& address : addresses) {
    constexpr std::string_view prefix = "/_desktop/media/";
    std::string id = address;
    // Takes the local media prefix off: "/_desktop/media/abc" becomes "abc". An address without it
    // is passed on whole.
    if (std::string_view(id).substr(0, prefix.size()) == prefix) id.erase(0, prefix.size());
    // A picture that is merely not kept does not stop the lesson, and it still counts as done
    // below, so the progress reaches its total. Another error ends the download before it is
    // recorded.
    if (auto kept = keepMedia(ctx, id); !kept && !kept.error().Is(notKept)) return kept;
    setJob(ctx, key, [](Job& j) { ++j.Done; });
  }

  store::Download d;
  d.Key = key;
  d.Kind = "lesson";
  d.RefID = reading;
  d.Title = *title;
  d.SubjectID = *subject;
  d.Bytes = static_cast<std::int64_t>(text->size());
  return Store->PutDownload(ctx, d, {}, {});
}

Result<Proxy::session> Proxy::sessionFor(const Context& ctx, const std::string& key,
                                         const json::Json& body) {
  // Downloading again under the same key goes on with the earlier session while it is still open.
  // When the record, the fetch or the page does not serve, control falls through to starting a new
  // one.
  if (auto kept = Store->DownloadByKey(ctx, key); kept && *kept && (*kept)->SessionID > 0) {
    auto page = call(ctx, "GET", "/api/v1/quenlo/sessions/" + std::to_string((*kept)->SessionID));
    if (page) {
      if (auto s = openSession(*page); s.open) {
        return session{.id = s.id, .title = s.title, .questions = s.questions, .page = *page};
      }
    }
  }
  auto page = call(ctx, "POST", "/api/v1/quenlo/sessions", &body);
  if (!page) return Fail(page.error());
  auto s = openSession(*page);
  // A new session must read as open as well; its id goes into the download's record, where a later
  // download looks for it.
  if (!s.open) return Fail("the session could not be read");
  return session{.id = s.id, .title = s.title, .questions = s.questions, .page = *page};
}

Result<void> Proxy::keepPictures(const Context& ctx, const std::string& key,
                                 const std::vector<std::string>& documents) {
  std::vector<std::string> keys;
  // The set tells repeats apart, while the list keeps the order in which the pictures occur.
  std::set<std::string> seen;
  for (const auto& text : documents) {
    auto doc = json::Parse(text);
    // A text that does not parse adds no pictures and is not an error here.
    if (!doc) continue;
    imageKeys(*doc, [&](const std::string& k) {
      if (seen.insert(k).second) keys.push_back(k);
    });
  }
  setJob(ctx, key, [&](Job& j) {
    j.Total = static_cast<int>(keys.size());
    j.Done = 0;
  });
  for (const auto& k : keys) {
    if (!safeKey(k)) {
      // Made into a path, such a key would name some other call of the API.
      log().Info("picture not kept", {{"key", k}, {"err", "not a picture key"}});
    } else if (auto has = Store->HasCache(ctx, std::string(kImages) + k); !has || !*has) {
      // The store is asked with the plain key and the platform with the escaped one: "a b.png" is
      // looked up as it stands and fetched as "a%20b.png", since cacheKey uses the decoded path.
      // The body is not used here, because the forwarding road keeps it as it passes. A failed
      // lookup counts as not kept, so the picture is fetched.
      auto got = call(ctx, "GET", std::string(kImages) + escapeKey(k));
      if (!got) {
        // Being offline ends the download, as the pictures after this one would fail in the same
        // way. Another error, such as a missing picture, costs that picture alone.
        if (got.error().Is(errYoureOffline)) return Fail(got.error());
        log().Info("picture not kept", {{"key", k}, {"err", got.error()}});
      }
    }
    // Counts every picture dealt with, whether fetched, already kept or skipped, so that the job
    // can reach its total.
    setJob(ctx, key, [](Job& j) { ++j.Done; });
  }
  return Ok();
}

}  // namespace velkora::proxy
