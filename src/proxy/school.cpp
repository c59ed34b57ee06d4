// The school edition's choice of school and the four local routes that find,
// show, choose and forget it.
#include "proxy/school.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>

#include "auth/tokens.h"
#include "base/format.h"
#include "http/client.h"
#include "http/mux.h"
#include "http/request.h"
#include "json/json.h"
#include "logging/logger.h"
#include "proxy/answers.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "store/store.h"

namespace velkora::proxy {
namespace {

// The lookups of the directory and the school are small documents.
constexpr std::size_t kLookupLimit = 1u << 20;
constexpr auto kLookupTime = std::chrono::seconds(20);

constexpr std::array<std::string_view, 7> kReservedLabels{"id",  "sso",  "www",    "api",
                                                          "app", "auth", "schools"};

std::string textOf(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const json::Json* v = json::Find(object, key);
  if (v == nullptr) return {};
  auto s = json::ReadString(*v);
  return s ? *s : std::string();
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component; a broken escape stays as it came.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void to_json(json::Json& j, const School& s) {
  j = json::Json::object();
  j["address"] = s.Address;
  j["name"] = s.Name;
  j["slug"] = s.Slug;
}

void from_json(const json::Json& j, School& s) {
  s.Address = textOf(j, "address");
  s.Name = textOf(j, "name");
  s.Slug = textOf(j, "slug");
}

bool reservedLabel(std::string_view label) {
  return std::find(kReservedLabels.begin(), kReservedLabels.end(), label) != kReservedLabels.end();
}

Result<std::string> schoolAddress(const http::URI& finder, std::string_view typed) {
  // 1. Trim and lower-case.
  while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
  std::string text(typed);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // 2. A scheme, each once, in this order.
  if (text.starts_with("https://")) text.erase(0, 8);
  if (text.starts_with("http://")) text.erase(0, 7);
  // 3. A path, query, fragment or port is dropped.
  if (auto cut = text.find_first_of("/?#:"); cut != std::string::npos) text.resize(cut);
  // 4. The parent domain: the finder's host after its first label.
  std::string finderHost = finder.Host();
  std::transform(finderHost.begin(), finderHost.end(), finderHost.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string parent = finderHost;
  if (auto dot = parent.find('.'); dot != std::string::npos) parent.erase(0, dot + 1);
  // 5. A bare label becomes a full host.
  if (text.find('.') == std::string::npos) text += "." + parent;
  // 6. One label before the parent domain.
  const std::string ending = "." + parent;
  const bool ends = text.size() > ending.size() && text.ends_with(ending);
  const std::string label = ends ? text.substr(0, text.size() - ending.size()) : std::string();
  if (!ends || !re2::RE2::FullMatch(label, schoolLabel)) {
    return Fail(Sprintf("That isn't a school's velkora address. It looks like kings.%s.", parent));
  }
  // 7. The platform's own hosts.
  if (reservedLabel(label) || text == finderHost) {
    return Fail("That is velkora's own address, not a school's.");
  }
  return text;
}

std::string SchoolBase(const http::URI& finder, std::string_view host) {
  std::string base = finder.scheme + "://" + std::string(host);
  if (finder.authority && !finder.authority->port.empty()) base += ":" + finder.authority->port;
  return base;
}

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  while (true) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (queryUnescape(key) == name) {
      return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return {};
    rawQuery.remove_prefix(amp + 1);
  }
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<School> Proxy::SchoolOf(const Context& ctx) {
  auto text = Store->Setting(ctx, kSchoolSetting);
  if (!text || text->empty()) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  School s = v->get<School>();
  if (s.Address.empty()) return std::nullopt;
  return s;
}

json::Json Proxy::schoolJSON(const Context& ctx) {
  auto s = SchoolOf(ctx);
  if (!s) return nullptr;
  return json::Json(*s);
}

Result<jsonAnswer> Proxy::getJSON(const Context& ctx, const std::string& address) {
  auto [bounded, cancel] = ctx.WithTimeout(kLookupTime);
  struct ender {
    Context::Cancel& c;
    ~ender() { c(); }
  } end{cancel};
  http::OutgoingRequest req;
  req.method = "GET";
  req.url = address;
  req.header.Set("Accept", "application/json");
  auto resp = Client->Do(bounded, std::move(req));
  if (!resp) return Fail(resp.error());
  auto body = resp->ReadAtMost(kLookupLimit);
  if (!body) return Fail(body.error());
  const std::string type = resp->Header().Get("Content-Type");
  if (!type.starts_with("application/json") && resp->Status() == 200) {
    return Fail("not velkora's answer");
  }
  return jsonAnswer{std::move(*body), resp->Status()};
}

std::optional<schoolRefusal> Proxy::signOutHere(const Context& ctx, bool always,
                                                std::string& detail) {
  // What the keychain has not answered for may be a sign-in of the school in
  // force: taken as nobody, it would be held under the next school's address
  // once the keychain answers, and its tokens would go there.
  const schoolRefusal silent{.status = 503, .text = kSchoolKeychainSilentText};
  const schoolRefusal unrecorded{.status = 503, .text = kSchoolSignOutUnrecordedText};
  // Every sign-in held as the school changes is the old school's, whoever made
  // it, and so is one made while the sign-out sent what waited: each is ended
  // by name, the one held then, at the address it was made under.
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    if (!Tokens->Known()) return silent;
    if (!always && !Tokens->SignedIn()) return std::nullopt;
    always = false;
    // A store that refuses writes already would refuse the school's change
    // once the learner is signed out: it is asked for a write of its own
    // first, so that such a store changes nothing at all. The count changes
    // at every change begun, since a write of a value the store holds already
    // writes nothing to the disk, and so proves nothing.
    if (i == 0) {
      const Context bg = ctx.WithoutCancel();
      auto begun = Store->Setting(bg, kSchoolChangesSetting);
      Result<void> took = Fail(Error("the count of school changes does not read"));
      if (begun) {
        std::int64_t n = 0;
        const char* end = begun->data() + begun->size();
        if (std::from_chars(begun->data(), end, n).ptr != end || n < 0) n = 0;
        took = Store->SetSetting(bg, kSchoolChangesSetting, std::to_string(n + 1));
      }
      if (!took) {
        log().Warn("the school stays as it is: the store refuses writes", {{"err", took.error()}});
        return schoolRefusal{.status = 503, .text = kSchoolUnrecordedText};
      }
    }
    // The sign-out's own answer says whether it went through; its body is
    // the learner's only when it did not, and then this route's own text is.
    http::Recorder out;
    logoutOf(out, ctx, Tokens->SignIn());
    if (!Tokens->Known()) return silent;
    if (out.Code() < 200 || out.Code() > 299) {
      log().Warn("the school stays as it is: signing out could not be completed",
                 {{"status", out.Code()}});
      return unrecorded;
    }
    // What is not done of the sign-out yet (the things kept here still to be
    // forgotten, an ending that lasts only for the run) is the learner's to
    // know: the route passes it on.
    if (auto doc = json::Parse(out.Body()); doc && doc->is_object()) {
      if (std::string said = textOf(*doc, "detail"); !said.empty()) detail = std::move(said);
    }
    if (!Tokens->SignedIn()) return std::nullopt;
  }
  return unrecorded;
}

void Proxy::SchoolRoutes(http::Mux& m, const http::URI& finder) {
  m.HandleFunc("GET /_desktop/schools", [this, finder](http::ResponseWriter& w, http::Request& r) {
    std::string base = finder.String();
    while (base.ends_with('/')) base.pop_back();
    const std::string address =
        base + "/api/v1/directory/schools?q=" + queryEscape(queryValue(r.raw_query, "q"));
    auto got = getJSON(r.ctx, address);
    if (!got) return offlineProblem(w, "You're offline. Connect to find your school.");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(got->status);
    (void)w.Write(got->body);
  });

  m.HandleFunc("GET /_desktop/school", [this](http::ResponseWriter& w, http::Request& r) {
    writeJSON(w, 200, schoolJSON(r.ctx));
  });

  m.HandleFunc("POST /_desktop/school", [this, finder](http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody(kLookupLimit);
    std::optional<json::Json> in;
    if (body) {
      if (auto v = json::Parse(*body); v && v->is_object()) in = std::move(*v);
    }
    if (!in) return problem(w, 400, "No address.");
    auto host = schoolAddress(finder, textOf(*in, "address"));
    if (!host) return problem(w, 422, host.error().Text());

    auto got = getJSON(r.ctx, SchoolBase(finder, *host) + "/api/v1/school");
    if (!got) return offlineProblem(w, "You're offline. Connect to choose your school.");
    std::optional<json::Json> found;
    if (got->status == 200) {
      if (auto v = json::Parse(got->body); v && v->is_object()) found = std::move(*v);
    }
    const std::string slug = found ? textOf(*found, "slug") : std::string();
    if (slug.empty()) return problem(w, 404, "There's no school at that address.");

    School school;
    school.Address = *host;
    const json::Json* branding = json::Find(*found, "branding");
    std::string display = branding != nullptr ? textOf(*branding, "display_name") : std::string();
    school.Name = display.empty() ? textOf(*found, "name") : display;
    school.Slug = slug;

    // Another school: sign out where the sign-in was made, while the setting
    // still names the old school. The sign-out route sends what waits in the
    // outbox before it wipes, so nothing kept for the old school is lost.
    // With none chosen, a sign-in held is ended unless it was made at this
    // very school. The school changes only once nobody is signed in.
    std::optional<schoolRefusal> refused;
    std::string detail;
    bool signedOut = false;
    if (auto old = SchoolOf(r.ctx)) {
      if (old->Address != school.Address) {
        signedOut = Tokens->SignedIn();
        refused = signOutHere(r.ctx, true, detail);
      }
    } else if (!Tokens->Known()) {
      refused = signOutHere(r.ctx, false, detail);
    } else if (auto at = Tokens->BaseOf(Tokens->SignIn());
               Tokens->SignedIn() && at && *at != SchoolBase(finder, school.Address)) {
      signedOut = true;
      refused = signOutHere(r.ctx, false, detail);
    }
    if (refused) return problem(w, refused->status, refused->text);
    // Told only once the store has it: a school change the store did not
    // take is no change, and the next start would find the old school.
    if (auto done = Store->SetSetting(r.ctx.WithoutCancel(), kSchoolSetting,
                                      json::Write(json::Json(school)));
        !done) {
      log().Warn("the school stays as it is: choosing another could not be recorded",
                 {{"err", done.error()}});
      return problem(w, 503, signedOut ? kSchoolUnrecordedSignedOutText : kSchoolUnrecordedText);
    }
    json::Json chosen(school);
    if (!detail.empty()) chosen["detail"] = detail;
    writeJSON(w, 200, chosen);
  });

  m.HandleFunc("DELETE /_desktop/school", [this](http::ResponseWriter& w, http::Request& r) {
    // The school is forgotten only once nobody is signed in: a sign-in that
    // could not be ended here stays with its school.
    const bool signedOut = Tokens->SignedIn();
    std::string detail;
    if (auto refused = signOutHere(r.ctx, true, detail)) {
      return problem(w, refused->status, refused->text);
    }
    // Answered as forgotten only once the store has it: a school the store
    // kept would be the school again at the next start.
    if (auto done = Store->SetSetting(r.ctx.WithoutCancel(), kSchoolSetting, ""); !done) {
      log().Warn("the school stays as it is: forgetting it could not be recorded",
                 {{"err", done.error()}});
      return problem(w, 503, signedOut ? kSchoolUnrecordedSignedOutText : kSchoolUnrecordedText);
    }
    if (!detail.empty()) {
      json::SortedJson doc = json::SortedJson::object();
      doc["detail"] = detail;
      return writeJSON(w, 200, doc);
    }
    w.WriteHeader(204);
  });
}

}  // namespace velkora::proxy
