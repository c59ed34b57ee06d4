// School writes on the pages that show them: waiting writes laid over a page
// (online and offline), today's register while offline, and a delivered write
// folded into the kept page. A page is read and written as raw JSON, so that
// scores and members this program does not know keep their text; the objects
// it takes apart are written again with their keys in sorted order.
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "http/request.h"
#include "json/raw.h"
#include "logging/logger.h"
#include "proxy/answers.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "proxy/school.h"
#include "proxy/school_writes.h"
#include "store/cells.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {
namespace {

namespace raw = json::raw;

// An object's members by decoded key, each value compacted as it came.
using members = std::map<std::string, std::string>;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

// The members of `text` when it is exactly one JSON object; a later member
// of the same key wins.
std::optional<members> objectOf(std::string_view text) {
  if (!raw::Valid(text)) return std::nullopt;
  std::size_t i = skipBlanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  members out;
  i = skipBlanks(text, i + 1);
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size()) {
    const auto keyEnd = raw::ValueEnd(text.substr(i));
    if (!keyEnd) return std::nullopt;
    auto key = raw::Unquote(text.substr(i, *keyEnd));
    if (!key) return std::nullopt;
    i = skipBlanks(text, i + *keyEnd);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    const auto valueEnd = raw::ValueEnd(text.substr(i));
    if (!valueEnd) return std::nullopt;
    out[*key] = raw::Compact(text.substr(i, *valueEnd));
    i = skipBlanks(text, i + *valueEnd);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') return out;
    if (text[i] != ',') return std::nullopt;
    i = skipBlanks(text, i + 1);
  }
  return std::nullopt;
}

// The object of `m`, keys in sorted order.
Result<std::string> writeObject(const members& m) {
  std::vector<raw::Change> changes;
  changes.reserve(m.size());
  for (const auto& [k, v] : m) changes.push_back({.key = k, .value = v});
  return raw::Rewrite("{}", changes);
}

std::string writeArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

// A JSON integer literal that fits 64 bits.
std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// A member read into a field of a record: absent and null leave it empty;
// a value of another type does not read.
std::optional<std::int64_t> intField(std::string_view object, std::string_view key) {
  auto v = raw::Member(object, key);
  if (!v || *v == "null") return 0;
  return integer(*v);
}

std::optional<std::string> textField(std::string_view object, std::string_view key) {
  auto v = raw::Member(object, key);
  if (!v || *v == "null") return std::string();
  return raw::Unquote(*v);
}

// The elements of a member that holds an array; absent and null are none.
std::optional<std::vector<std::string_view>> listField(std::string_view object,
                                                       std::string_view key) {
  auto v = raw::Member(object, key);
  if (!v || *v == "null") return std::vector<std::string_view>{};
  return raw::Elements(*v);
}

// A row of a waiting sheet: its student, its scores and the row's other
// members, which the page shows as the user wrote them.
struct waitingRow {
  std::int64_t student = 0;
  members scores;
  members others;
};

Result<std::vector<waitingRow>> waitingRows(std::string_view body) {
  if (!objectOf(body)) return Fail("the waiting sheet is not a JSON object");
  auto rows = listField(body, "rows");
  if (!rows) return Fail("the waiting sheet's rows are not a list");
  std::vector<waitingRow> out;
  for (std::string_view el : *rows) {
    if (el == "null") continue;
    auto row = objectOf(el);
    auto student = intField(el, "student_id");
    if (!row || !student) return Fail("a waiting sheet row does not read");
    waitingRow w{.student = *student, .scores = {}, .others = {}};
    if (auto s = raw::Member(el, "scores"); s && *s != "null") {
      auto scores = objectOf(*s);
      if (!scores) return Fail("a waiting sheet row's scores are not an object");
      w.scores = std::move(*scores);
    }
    for (auto& [k, v] : *row) {
      if (!utf8::EqualFold(k, "student_id") && !utf8::EqualFold(k, "scores"))
        w.others[k] = std::move(v);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// A mark of a register, kept whole: its student and every member.
struct registerMark {
  std::int64_t student = 0;
  std::optional<members> whole;  // absent: a null element, kept as null
};

Result<registerMark> markOf(std::string_view el) {
  if (el == "null") return registerMark{};
  auto m = objectOf(el);
  auto student = intField(el, "student_id");
  if (!m || !student || !textField(el, "status")) return Fail("a register mark does not read");
  return registerMark{.student = *student, .whole = std::move(*m)};
}

// A waiting message as its body reads.
struct messageIn {
  std::int64_t student = 0;
  std::string body;
  std::string clientKey;
};

Result<messageIn> messageOf(std::string_view text) {
  if (!objectOf(text)) return Fail("the waiting message is not a JSON object");
  auto student = intField(text, "student_id");
  auto body = textField(text, "body");
  auto key = textField(text, "client_key");
  if (!student || !body || !key) return Fail("the waiting message does not read");
  return messageIn{.student = *student, .body = std::move(*body), .clientKey = std::move(*key)};
}

// A thread page: its members, its side and its messages as they stand.
struct threadPage {
  members page;
  bool fromSchool = false;
  std::vector<std::string> messages;
};

Result<threadPage> threadOf(std::string_view text) {
  auto page = objectOf(text);
  if (!page) return Fail("the thread page is not a JSON object");
  threadPage out{.page = std::move(*page), .fromSchool = false, .messages = {}};
  if (auto side = out.page.find("from_school"); side != out.page.end()) {
    out.fromSchool = side->second == "true";
  }
  if (auto list = out.page.find("messages"); list != out.page.end() && list->second != "null") {
    auto items = raw::Elements(list->second);
    if (!items) return Fail("the thread's messages are not a list");
    for (std::string_view m : *items) out.messages.emplace_back(m);
  }
  return out;
}

Result<std::string> writeThread(threadPage& t) {
  t.page["messages"] = writeArray(t.messages);
  return writeObject(t.page);
}

const Error errNoMessage("no message in the reply");

// The kept register of today is answered while offline; "today" is the date
// on the school's own calendar, so a school east of UTC gets its new day's
// register at its midnight, not at UTC's.
std::optional<std::string> todayIn(std::string_view zone, std::int64_t nowMs) {
  std::int64_t offsetMs = 0;
  if (!zone.empty()) {
    const auto name = icu::UnicodeString::fromUTF8(
        icu::StringPiece(zone.data(), static_cast<std::int32_t>(zone.size())));
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(name));
    if (!tz) return std::nullopt;
    icu::UnicodeString id;
    tz->getID(id);
    // ICU gives an unknown name its "Etc/Unknown" zone, which is UTC by
    // another name: a school whose zone is not known has no "today".
    icu::UnicodeString unknown;
    icu::TimeZone::getUnknown().getID(unknown);
    if (id == unknown) return std::nullopt;
    std::int32_t rawOffset = 0;
    std::int32_t dstOffset = 0;
    UErrorCode status = U_ZERO_ERROR;
    tz->getOffset(static_cast<UDate>(nowMs), false, rawOffset, dstOffset, status);
    if (U_FAILURE(status)) return std::nullopt;
    offsetMs = std::int64_t{rawOffset} + dstOffset;
  }
  using namespace std::chrono;
  const auto local = sys_time<milliseconds>(milliseconds(nowMs + offsetMs));
  const year_month_day day{floor<days>(local)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return std::string(out);
}

}  // namespace

Result<std::string> sheetWithWaiting(std::string_view page,
                                     const std::vector<outbox::Item>& items) {
  auto doc = objectOf(page);
  if (!doc) return Fail("the sheet page is not a JSON object");
  auto rowsAt = doc->find("rows");
  if (rowsAt == doc->end()) return Fail("the sheet page has no rows");
  // The page's rows; a null one stays null.
  std::vector<std::optional<members>> rows;
  const bool nullRows = rowsAt->second == "null";
  if (!nullRows) {
    auto list = raw::Elements(rowsAt->second);
    if (!list) return Fail("the sheet page's rows are not a list");
    for (std::string_view el : *list) {
      if (el == "null") {
        rows.emplace_back();
        continue;
      }
      auto row = objectOf(el);
      if (!row) return Fail("a sheet page row is not an object");
      rows.emplace_back(std::move(*row));
    }
  }
  for (const outbox::Item& item : items) {
    auto waiting = waitingRows(item.Body.value_or(""));
    if (!waiting) return Fail(waiting.error());
    for (const waitingRow& w : *waiting) {
      // Only the students on the page: the sheet lists its class, and a
      // score for someone else has no row to show in.
      for (auto& row : rows) {
        if (!row) continue;
        auto id = row->find("student_id");
        if (id == row->end() || integer(id->second) != w.student) continue;
        members scores;
        if (auto s = row->find("scores"); s != row->end() && s->second != "null") {
          auto read = objectOf(s->second);
          if (!read) return Fail("a sheet page row's scores are not an object");
          scores = std::move(*read);
        }
        for (const auto& [k, v] : w.scores) scores[k] = v;
        auto written = writeObject(scores);
        if (!written) return Fail(written.error());
        (*row)["scores"] = std::move(*written);
        for (const auto& [k, v] : w.others) (*row)[k] = v;
      }
    }
  }
  if (!nullRows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      if (!row) {
        out.emplace_back("null");
        continue;
      }
      auto written = writeObject(*row);
      if (!written) return Fail(written.error());
      out.push_back(std::move(*written));
    }
    rowsAt->second = writeArray(out);
  }
  return writeObject(*doc);
}

Result<std::string> registerWithWaiting(std::string_view page,
                                        const std::vector<outbox::Item>& items) {
  std::vector<registerMark> marks;
  if (raw::Compact(page) != "null") {
    auto list = raw::Elements(page);
    if (!list) return Fail("the register page is not a list");
    for (std::string_view el : *list) {
      auto m = markOf(el);
      if (!m) return Fail(m.error());
      marks.push_back(std::move(*m));
    }
  }
  std::map<std::int64_t, std::size_t> at;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks[i].whole) at.try_emplace(marks[i].student, i);
  }
  for (const outbox::Item& item : items) {
    const std::string body = item.Body.value_or("");
    if (!objectOf(body)) return Fail("the waiting register is not a JSON object");
    auto list = listField(body, "marks");
    if (!list) return Fail("the waiting register's marks are not a list");
    for (std::string_view el : *list) {
      auto m = markOf(el);
      if (!m) return Fail(m.error());
      if (!m->whole) continue;
      if (auto found = at.find(m->student); found != at.end()) {
        // The newer member wins; what the write does not name stays the page's.
        for (auto& [k, v] : *m->whole) (*marks[found->second].whole)[k] = std::move(v);
        continue;
      }
      at.emplace(m->student, marks.size());
      marks.push_back(std::move(*m));
    }
  }
  std::vector<std::string> out;
  out.reserve(marks.size());
  for (const registerMark& m : marks) {
    if (!m.whole) {
      out.emplace_back("null");
      continue;
    }
    auto written = writeObject(*m.whole);
    if (!written) return Fail(written.error());
    out.push_back(std::move(*written));
  }
  return writeArray(out);
}

Result<std::string> threadWithWaiting(std::string_view page,
                                      const std::vector<outbox::Item>& items) {
  auto thread = threadOf(page);
  if (!thread) return Fail(thread.error());
  for (const outbox::Item& item : items) {
    auto m = messageOf(item.Body.value_or(""));
    if (!m) return Fail(m.error());
    thread->messages.push_back(
        raw::Compact(waitingMessage(item.ID, m->body, thread->fromSchool, item.CreatedAt)));
  }
  return writeThread(*thread);
}

Result<std::string> threadWithSent(std::string_view page, std::string_view reply) {
  auto id = raw::Member(reply, "id");
  const auto sent = id ? integer(*id) : std::nullopt;
  if (!sent || *sent <= 0) return Fail(errNoMessage);
  auto thread = threadOf(page);
  if (!thread) return Fail(thread.error());
  for (const std::string& m : thread->messages) {
    auto own = raw::Member(m, "id");
    if (own && integer(*own) == *sent) return std::string(page);
  }
  thread->messages.push_back(raw::Compact(reply));
  return writeThread(*thread);
}

std::string Proxy::withWaiting(const Context& ctx, const http::Request& r, std::string body) {
  if (Outbox == nullptr) return body;
  enum class page { sheet, reg, thread };
  page kind;
  std::string key;
  std::string n;
  if (re2::RE2::FullMatch(r.path, sheetPath, &n)) {
    auto term = integer(queryValue(r.raw_query, "term_id"));
    if (!term) return body;
    kind = page::sheet;
    key = "sheet:" + n + ":" + std::to_string(*term);
  } else if (re2::RE2::FullMatch(r.path, registerPath, &n)) {
    const std::string date = queryValue(r.raw_query, "date");
    if (date.empty()) return body;
    kind = page::reg;
    key = "register:" + n + ":" + date;
  } else if (auto student = WholeID(messagesPath, r.path)) {
    kind = page::thread;
    key = "message:" + std::to_string(*student) + ":";
  } else {
    return body;
  }
  auto waiting = Outbox->WaitingFor(ctx, key);
  // The writes waiting are the sign-in held's, laid over its pages alone.
  if (!waiting || !ownsKept(ctx)) return body;
  std::vector<outbox::Item> items;
  for (outbox::Item& item : *waiting) {
    // The outbox finds keys by their beginning: the sheet of term 2 must not
    // take the waiting sheet of term 20.
    if (kind == page::thread || item.Dedupe == key) items.push_back(std::move(item));
  }
  if (items.empty()) return body;
  Result<std::string> laid = kind == page::sheet ? sheetWithWaiting(body, items)
                             : kind == page::reg ? registerWithWaiting(body, items)
                                                 : threadWithWaiting(body, items);
  return laid ? std::move(*laid) : body;
}

std::optional<std::string> Proxy::todaysRegister(const Context& ctx, const http::Request& r) {
  if (!Whole(registerPath, r.path) || Store == nullptr) return std::nullopt;
  auto kept = Store->Cache(ctx, "/api/v1/school");
  // A person's school page is not kept for nobody.
  if (!kept || !*kept || (!(*kept)->Nobodys && !forPerson(ctx))) return std::nullopt;
  const std::string school = store::textOf((*kept)->Body);
  if (!objectOf(school)) return std::nullopt;
  auto zone = textField(school, "timezone");
  if (!zone) return std::nullopt;
  auto today = todayIn(*zone, Store->Now());
  if (!today || queryValue(r.raw_query, "date") != *today) return std::nullopt;
  return withWaiting(ctx, r, "[]");
}

void Proxy::schoolSent(const outbox::Item& item, std::string_view reply) {
  if (Store == nullptr || !item.Body) return;
  const std::string& body = *item.Body;
  std::string key;
  std::function<Result<std::string>(std::string_view)> change;
  if (item.Kind == "sheet") {
    auto term = intField(body, "term_id");
    if (!Whole(sheetPath, item.Path) || !objectOf(body) || !term || *term <= 0) return;
    key = item.Path + "?term_id=" + std::to_string(*term);
    change = [&item](std::string_view page) { return sheetWithWaiting(page, {item}); };
  } else if (item.Kind == "register") {
    auto date = textField(body, "date");
    if (!objectOf(body) || !date || date->empty()) return;
    key = item.Path + "?date=" + queryEscape(*date);
    change = [&item](std::string_view page) { return registerWithWaiting(page, {item}); };
  } else if (item.Kind == "message") {
    auto m = messageOf(body);
    if (!m) return;
    key = "/api/v1/school/messages/students/" + std::to_string(m->student);
    change = [reply](std::string_view page) { return threadWithSent(page, reply); };
  } else {
    return;
  }
  // The outbox's sender may be stopping; the page is folded all the same.
  const Context ctx = afterSend(item);
  auto kept = Store->Cache(ctx, key);
  if (!kept || !*kept || (*kept)->Status != 200) return;
  store::Cached c = std::move(**kept);
  auto changed = change(store::textOf(c.Body));
  if (!changed) {
    log().Warn("keeping a sent write in the kept page",
               {{"kind", item.Kind}, {"err", changed.error()}});
    return;
  }
  c.Body = store::bytesOf(*changed);
  // With the person's write folded in, the page is the person's, whoever it
  // was kept for.
  c.Nobodys = false;
  (void)Store->PutCache(ctx, key, c);
}

}  // namespace velkora::proxy
