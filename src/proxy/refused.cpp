// The writes that the platform refused, as the web client lists them, with a
// short description of each, and their dismissal.
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "http/mux.h"
#include "json/json.h"
#include "outbox/outbox.h"
#include "proxy/answers.h"
#include "proxy/local.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"
#include "text/timefmt.h"

namespace velkora::proxy {
namespace {

// One element of the refused list, fields in the order they are written.
struct refused {
  std::int64_t ID = 0;
  std::string Kind;
  std::string What;
  std::string Reason;
  std::string At;
};

void to_json(json::Json& j, const refused& r) {
  j = json::Json::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  j["what"] = r.What;
  j["reason"] = r.Reason;
  j["at"] = r.At;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The member `key` of a JSON object text; nullopt when the text is no object
// or has no such member.
std::optional<json::Json> member(std::string_view text, std::string_view key) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Json* m = json::Find(*v, key);
  if (m == nullptr) return std::nullopt;
  return *m;
}

std::int64_t intMember(std::string_view text, std::string_view key) {
  auto m = member(text, key);
  if (!m) return 0;
  auto n = json::ReadInt64(*m);
  return n ? *n : 0;
}

std::string textMember(std::string_view text, std::string_view key) {
  auto m = member(text, key);
  if (!m) return {};
  auto s = json::ReadString(*m);
  return s ? *s : std::string();
}

std::string_view bytesText(const store::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string registerDay(std::string_view date) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return {};
  int parts[3] = {0, 0, 0};
  const size_t ends[3] = {4, 7, 10};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    for (; at < ends[i]; ++at) {
      char c = date[at];
      if (c < '0' || c > '9') return {};
      parts[i] = parts[i] * 10 + (c - '0');
    }
    ++at;  // the hyphen
  }
  int year = parts[0], month = parts[1], day = parts[2];
  if (month < 1 || month > 12 || day < 1) return {};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return {};
  return fmt::format("{} {} {:04d}", day, months[month - 1], year);
}

std::string Proxy::describe(const Context& ctx, const outbox::Item& item) {
  std::string_view body = item.Body ? std::string_view(*item.Body) : std::string_view();
  // The page a write was made from names what it was about; it was kept when
  // it was read, whatever its status.
  auto kept = [&](const std::string& key) -> std::optional<std::string> {
    auto page = Store->Cache(ctx, key);
    // A person's page names nothing to a request that acts for nobody.
    if (!page || !*page || (!(*page)->Nobodys && !forPerson(ctx))) return std::nullopt;
    return std::string(bytesText((*page)->Body));
  };
  if (item.Kind == "sheet") {
    auto page = kept(item.Path + "?term_id=" + std::to_string(intMember(body, "term_id")));
    if (!page) return {};
    auto subject = member(*page, "class_subject");
    if (!subject || !subject->is_object()) return {};
    const json::Json* name = json::Find(*subject, "subject_name");
    if (name == nullptr) return {};
    auto s = json::ReadString(*name);
    return s ? *s : std::string();
  }
  if (item.Kind == "register") return registerDay(textMember(body, "date"));
  if (item.Kind == "message") {
    auto page =
        kept("/api/v1/school/messages/students/" + std::to_string(intMember(body, "student_id")));
    if (!page) return {};
    return textMember(*page, "student");
  }
  return {};
}

void Proxy::refusedRoutes(http::Mux& m) {
  m.HandleFunc("GET /_desktop/refused", [this](http::ResponseWriter& w, http::Request& r) {
    // The writes, and the pages that describe them, are read for the
    // sign-in the request went under.
    requestSignIn under(*this, r);
    auto items = Outbox->RefusedItems(r.ctx);
    if (!items) return storeProblem(w, items.error());
    // The writes are the sign-in held's: anyone else has none refused.
    if (!ownsKept(r.ctx)) items->clear();
    json::Json out = json::Json::array();
    for (const auto& item : *items) {
      refused rec{item.ID, item.Kind, describe(r.ctx, item), item.LastError,
                  text::FormatUTCSeconds(text::Time::FromUnixMs(item.CreatedAt))};
      out.push_back(json::Json(rec));
    }
    writeJSON(w, 200, out);
  });
  m.HandleFunc("DELETE /_desktop/refused/{id}", [this](http::ResponseWriter& w, http::Request& r) {
    auto id = decimal(r.PathValue("id"));
    if (!id) return problem(w, 404, "No such item.");
    if (auto forgot = Outbox->Forget(r.ctx, *id); !forgot) {
      return storeProblem(w, forgot.error());
    }
    w.WriteHeader(204);
  });
}

}  // namespace velkora::proxy
