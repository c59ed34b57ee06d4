// School writes on their way out: the message's client key, which requests
// are school writes, whether one must wait behind an earlier one, queueing
// them, and how a newer sheet or register joins the one still waiting.
#include "proxy/school_writes.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "base/utf8.h"
#include "http/request.h"
#include "json/json.h"
#include "json/raw.h"
#include "logging/logger.h"
#include "proxy/answers.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "seal/cipher.h"
#include "store/records.h"
#include "store/store.h"
#include "text/timefmt.h"

namespace velkora::proxy {
namespace {

using json::raw::Value;
using Kind = Value::Kind;

constexpr std::string_view kMessages = "/api/v1/school/messages";
constexpr std::string_view kThreadPage = "/api/v1/school/messages/students/";
constexpr std::string_view kNotKept = "That could not be kept on this computer.";

const Error errNotObject("the body is not a JSON object");

// A raw JSON integer read strictly (no fraction, no exponent, within 64 bits).
std::optional<std::int64_t> integer(std::string_view raw) {
  if (raw.empty() || (raw[0] != '-' && (raw[0] < '0' || raw[0] > '9'))) return std::nullopt;
  auto v = json::Parse(raw);
  if (!v) return std::nullopt;
  auto n = json::ReadInt64(*v);
  if (!n) return std::nullopt;
  return *n;
}

// The text of a raw JSON string, absent for any other value.
std::optional<std::string> text(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  return json::raw::Unquote(*raw);
}

Result<Value> object(std::string_view body) {
  if (!json::raw::Valid(body)) return Fail(errNotObject);
  auto v = json::raw::DecodeFirst(body);
  if (!v) return Fail(v.error());
  if (v->kind != Kind::Object) return Fail(errNotObject);
  return std::move(*v);
}

// The member of an object whose key is `key` without regard to case.
Value* memberOf(Value& obj, std::string_view key) {
  Value* found = nullptr;
  for (auto& [k, v] : obj.members) {
    if (k == key || utf8::EqualFold(k, key)) found = &v;
  }
  return found;
}

// Sets a member, keeping the members sorted. A record's field replaces the
// members that name it in another case too; a map's key only itself.
void setMember(Value& obj, std::string key, Value v, bool field) {
  std::erase_if(obj.members, [&](const Value::Member& m) {
    return m.first == key || (field && utf8::EqualFold(m.first, key));
  });
  auto at =
      std::lower_bound(obj.members.begin(), obj.members.end(), key,
                       [](const Value::Member& m, const std::string& k) { return m.first < k; });
  obj.members.insert(at, {std::move(key), std::move(v)});
}

// The student of a row; null or absent reads as 0.
Result<std::int64_t> studentOf(Value& row) {
  Value* id = memberOf(row, "student_id");
  if (id == nullptr || id->kind == Kind::Null) return 0;
  auto n = id->kind == Kind::Number ? integer(id->raw) : std::nullopt;
  if (!n) return Fail("a row's student_id is not a whole number");
  return *n;
}

// The rows of a sheet (`scores`, an object) or the marks of a register
// (`status`, a text), each an object.
struct rowKind {
  std::string_view list;    // "rows" or "marks"
  std::string_view member;  // "scores" or "status"
  Kind kind;                // what that member holds
};
constexpr rowKind kSheet{"rows", "scores", Kind::Object};
constexpr rowKind kRegister{"marks", "status", Kind::String};

Result<std::vector<Value>> rowsOf(Value& body, const rowKind& rk) {
  Value* list = memberOf(body, rk.list);
  if (list == nullptr) return Fail(fmt::format("the body has no {}", rk.list));
  if (list->kind == Kind::Null) return std::vector<Value>{};
  if (list->kind != Kind::Array) return Fail(fmt::format("the {} are not an array", rk.list));
  for (Value& row : list->items) {
    if (row.kind != Kind::Object)
      return Fail(fmt::format("one of the {} is not an object", rk.list));
    if (auto id = studentOf(row); !id) return Fail(id.error());
    Value* m = memberOf(row, rk.member);
    if (m != nullptr && m->kind != Kind::Null && m->kind != rk.kind) {
      return Fail(fmt::format("a row's {} does not read", rk.member));
    }
  }
  return std::move(list->items);
}

// A newer row over the older one of its student: every member of the newer
// wins, the older's stay where the newer names none; a sheet's scores join
// key by key.
void join(Value& older, Value newer, const rowKind& rk) {
  for (auto& [k, v] : newer.members) {
    if (rk.kind == Kind::Object && (k == rk.member || utf8::EqualFold(k, rk.member))) continue;
    setMember(older, k, std::move(v), true);
  }
  if (rk.kind != Kind::Object) return;
  Value* scores = memberOf(older, rk.member);
  if (scores == nullptr || scores->kind != Kind::Object) {
    Value empty;
    empty.kind = Kind::Object;
    setMember(older, std::string(rk.member), std::move(empty), true);
    scores = memberOf(older, rk.member);
  }
  Value* fresh = memberOf(newer, rk.member);
  if (fresh == nullptr || fresh->kind != Kind::Object) return;
  for (auto& [k, v] : fresh->members) setMember(*scores, k, std::move(v), false);
}

Result<std::string> merge(std::string_view older, std::string_view newer, const rowKind& rk) {
  auto old = object(older);
  if (!old) return Fail(old.error());
  auto fresh = object(newer);
  if (!fresh) return Fail(fresh.error());
  auto rows = rowsOf(*old, rk);
  if (!rows) return Fail(rows.error());
  auto newRows = rowsOf(*fresh, rk);
  if (!newRows) return Fail(newRows.error());
  std::map<std::int64_t, std::size_t> index;
  for (std::size_t i = 0; i < rows->size(); ++i) index[*studentOf((*rows)[i])] = i;
  for (Value& row : *newRows) {
    const std::int64_t id = *studentOf(row);
    if (auto it = index.find(id); it != index.end()) {
      join((*rows)[it->second], std::move(row), rk);
    } else {
      index[id] = rows->size();
      rows->push_back(std::move(row));
    }
  }
  Value list;
  list.kind = Kind::Array;
  list.items = std::move(*rows);
  setMember(*fresh, std::string(rk.list), std::move(list), true);
  return json::raw::Encode(*fresh);
}

// The key of a new message: "vk-" and 32 hexadecimal digits of 16 random bytes.
std::optional<std::string> clientKey() {
  std::array<std::uint8_t, 16> bytes{};
  if (!seal::detail::Random(bytes)) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "vk-";
  for (std::uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

// The waiting row of exactly `dedupe` (WaitingFor also gives the keys that
// only begin with it: term 20 when asked for term 2).
std::vector<outbox::Item> exactly(std::vector<outbox::Item> items, std::string_view dedupe) {
  std::erase_if(items, [&](const outbox::Item& i) { return i.Dedupe != dedupe; });
  return items;
}

}  // namespace

std::optional<schoolWrite> schoolWriteOf(std::string_view method, std::string_view path,
                                         std::string_view body) {
  std::string n;
  if (method == "PUT" && re2::RE2::FullMatch(path, sheetPath, &n)) {
    auto raw = json::raw::Member(body, "term_id");
    auto term = raw ? integer(*raw) : std::nullopt;
    if (!term || *term <= 0) return std::nullopt;
    return schoolWrite{"sheet", fmt::format("sheet:{}:{}", n, *term), mergeSheet};
  }
  if (method == "PUT" && re2::RE2::FullMatch(path, registerPath, &n)) {
    auto date = text(json::raw::Member(body, "date"));
    if (!date || date->empty()) return std::nullopt;
    return schoolWrite{"register", fmt::format("register:{}:{}", n, *date), mergeRegister};
  }
  if (method == "POST" && path == kMessages) {
    auto raw = json::raw::Member(body, "student_id");
    // No id, or one that is not a whole number, reads as 0 and is refused
    // with the others below. (An optional here made g++ 12 see a read of an
    // empty one that the test before it rules out.)
    const std::int64_t student = raw ? integer(*raw).value_or(0) : 0;
    auto key = text(json::raw::Member(body, "client_key"));
    if (student <= 0 || !key || key->empty()) return std::nullopt;
    return schoolWrite{"message", fmt::format("message:{}:{}", student, *key), nullptr};
  }
  return std::nullopt;
}

std::string withMessageKey(std::string_view method, std::string_view path, std::string body) {
  if (method != "POST" || path != kMessages) return body;
  auto doc = object(body);
  if (!doc || memberOf(*doc, "client_key") != nullptr) return body;
  auto key = clientKey();
  if (!key) return body;
  setMember(*doc, "client_key", Value::Text(*key), true);
  return json::raw::Encode(*doc);
}

Result<std::string> mergeSheet(std::string_view older, std::string_view newer) {
  return merge(older, newer, kSheet);
}

Result<std::string> mergeRegister(std::string_view older, std::string_view newer) {
  return merge(older, newer, kRegister);
}

std::string waitingMessage(std::int64_t rowID, std::string_view text, bool fromSchool,
                           std::int64_t at) {
  json::SortedJson m = json::SortedJson::object();
  m["id"] = -rowID;
  m["sender"] = "";
  m["from_school"] = fromSchool;
  m["mine"] = true;
  m["body"] = std::string(text);
  m["sent_at"] = text::FormatUTCSeconds(text::Time::FromUnixMs(at));
  m["waiting"] = true;
  return json::Write(m);
}

bool Proxy::mustQueue(const Context& ctx, const schoolWrite& write) {
  if (Outbox == nullptr) return false;
  const bool message = write.kind == "message";
  auto waiting = Outbox->WaitingFor(ctx, message ? "message:" : write.dedupe);
  if (!waiting) return false;
  return message ? !waiting->empty() : !exactly(std::move(*waiting), write.dedupe).empty();
}

bool Proxy::threadSide(const Context& ctx, std::int64_t student) {
  auto kept = Store->Cache(ctx, fmt::format("{}{}", kThreadPage, student));
  if (!kept || !*kept || (!(*kept)->Nobodys && !forPerson(ctx))) return false;
  const store::Bytes& b = (*kept)->Body;
  auto side = json::raw::Member(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                "from_school");
  return side && *side == "true";
}

void Proxy::queueSchoolWrite(http::ResponseWriter& w, http::Request& r, const schoolWrite& write,
                             const std::string& body) {
  const Context& ctx = r.ctx;
  const std::string compact = outbox::Outbox::Compact(body);
  Result<void> put = Fail("there is no outbox");
  if (Outbox != nullptr) {
    put = write.merge
              ? Outbox->PutMerged(ctx, write.kind, r.method, r.path, compact, write.dedupe,
                                  write.merge)
              : Outbox->Put(ctx, write.kind, r.method, r.path, compact, write.dedupe, false);
  }
  if (!put) {
    log().Warn("keeping a school write", {{"kind", write.kind}, {"err", put.error()}});
    problem(w, 500, kNotKept);
    return;
  }
  if (write.kind != "message") {
    writeJSON(w, 202, json::SortedJson{{"ok", true}, {"waiting", true}});
    return;
  }
  // What does not read stays empty: the answer still says that it waits.
  std::int64_t student = 0;
  std::string said;
  if (auto raw = json::raw::Member(compact, "student_id")) student = integer(*raw).value_or(0);
  if (auto t = text(json::raw::Member(compact, "body"))) said = std::move(*t);
  std::int64_t row = 0;
  if (auto waiting = Outbox->WaitingFor(ctx, write.dedupe)) {
    auto mine = exactly(std::move(*waiting), write.dedupe);
    if (!mine.empty()) row = mine.back().ID;
  }
  const std::string answer =
      waitingMessage(row, said, threadSide(ctx, student), Store->Now()) + "\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(202);
  (void)w.Write(answer);
}

}  // namespace velkora::proxy
