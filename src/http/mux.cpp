/*
 * Routes a request to the handler whose pattern fits it most closely. Handle parses a pattern into
 * segments and compares it with the routes kept so far; a malformed or conflicting one is recorded
 * as an error and not added. Kept routes that can match the same request are therefore ordered,
 * one more specific than the other, and ServeHTTP relies on that when it picks the best match. It
 * then takes the wildcard values from the winner alone. Nothing here locks the routes, so
 * registration has to end before requests are served.
 */
#include "http/mux.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"

namespace velkora::http {

namespace {

using Segment = Mux::Segment;
using Route = Mux::Route;
using Kind = Segment::Kind;

enum class Rel { Equivalent, MoreSpecific, MoreGeneral, Overlaps, Disjoint };

// Joins the relations of two parts that must both match, such as method and path, or one segment
// and the next. One disjoint part makes the whole disjoint, and opposite directions give Overlaps:
// /a/{x} against /{y}/b is more specific, then more general, and the two share only /a/b.
Rel combine(Rel r1, Rel r2) {
  if (r1 == Rel::Equivalent) return r2;
  if (r1 == Rel::Disjoint || r2 == Rel::Disjoint) return Rel::Disjoint;
  if (r2 == Rel::Equivalent) return r1;
  if (r1 == Rel::Overlaps || r2 == Rel::Overlaps) return Rel::Overlaps;
  return r1 == r2 ? r1 : Rel::Overlaps;
}

Rel compareMethods(const Route& a, const Route& b) {
  if (a.method == b.method) return Rel::Equivalent;
  if (a.method.empty()) return Rel::MoreGeneral;
  if (b.method.empty()) return Rel::MoreSpecific;
  // Follows matchMethod, where a GET route also takes HEAD; an explicit HEAD route then wins over
  // it.
  if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Kind::Multi && b.kind == Kind::Multi) return Rel::Equivalent;
  if (a.kind == Kind::Multi) return Rel::MoreGeneral;
  if (b.kind == Kind::Multi) return Rel::MoreSpecific;
  if (a.kind == Kind::Wild && b.kind == Kind::Wild) return Rel::Equivalent;
  // A wildcard does not match an empty segment, so it shares nothing with an empty literal.
  if (a.kind == Kind::Wild) return b.text.empty() ? Rel::Disjoint : Rel::MoreGeneral;
  if (b.kind == Kind::Wild) return a.text.empty() ? Rel::Disjoint : Rel::MoreSpecific;
  return a.text == b.text ? Rel::Equivalent : Rel::Disjoint;
}

bool endsMulti(const Route& r) {
  return !r.segments.empty() && r.segments.back().kind == Kind::Multi;
}

Rel comparePaths(const Route& a, const Route& b) {
  const auto& s1 = a.segments;
  const auto& s2 = b.segments;
  // Without a rest wildcard a pattern matches paths of exactly its own length, so two lengths have
  // no path in common.
  if (s1.size() != s2.size() && !endsMulti(a) && !endsMulti(b)) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t i = 0;
  for (; i < s1.size() && i < s2.size(); ++i) {
    rel = combine(rel, compareSegments(s1[i], s2[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (i == s1.size() && i == s2.size()) return rel;
  // One pattern is longer; only a shorter one ending in a rest wildcard can cover it.
  if (s1.size() < s2.size() && endsMulti(a)) return combine(rel, Rel::MoreGeneral);
  if (s2.size() < s1.size() && endsMulti(b)) return combine(rel, Rel::MoreSpecific);
  // /a/b against /a/b/ ends up here: the rest wildcard needs a segment of its own, even an empty
  // one, so the path /a/b does not match /a/b/.
  return Rel::Disjoint;
}

// How `a` relates to `b`: whether a matches a subset (MoreSpecific), a superset,
// the same requests, some of the same, or none of the same.
Rel compare(const Route& a, const Route& b) {
  Rel m = compareMethods(a, b);
  if (m == Rel::Disjoint) return m;
  return combine(m, comparePaths(a, b));
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

Result<Route> parsePattern(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view rest = pattern;
  // The first blank ends the method, so a blank in the path has to be written as %20; "/a b" would
  // take "/a" for the method.
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    r.method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!IsToken(r.method)) return Fail(Errorf("http: pattern %q: bad method", pattern));
  }
  if (rest.empty() || rest[0] != '/') {
    return Fail(Errorf("http: pattern %q: the path must begin with \"/\"", pattern));
  }
  rest.remove_prefix(1);
  std::set<std::string, std::less<>> names;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      if (!last) return Fail(Errorf("http: pattern %q: empty segment", pattern));
      // A trailing slash becomes a rest wildcard without a name: /static/ covers everything below
      // it, and "/" matches every path that splitClean accepts.
      r.segments.push_back({Kind::Multi, ""});
      break;
    }
    if (seg.front() == '{' && seg.back() == '}' && seg.size() >= 2) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      Kind kind = Kind::Wild;
      if (name.ends_with("...")) {
        name.remove_suffix(3);
        kind = Kind::Multi;
        if (!last) {
          return Fail(
              Errorf("http: pattern %q: {%s...} must end the pattern", pattern, std::string(name)));
        }
      }
      // Also refuses {} and {...}, whose name is empty.
      if (!isIdentifier(name)) {
        return Fail(Errorf("http: pattern %q: bad wildcard name %q", pattern, std::string(name)));
      }
      if (!names.emplace(name).second) {
        return Fail(
            Errorf("http: pattern %q: wildcard %q appears twice", pattern, std::string(name)));
      }
      r.segments.push_back({kind, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return Fail(Errorf("http: pattern %q: a wildcard must be a whole segment", pattern));
      }
      // Literals are kept decoded because matchPath compares them with decoded segments, so /a%20b
      // also matches a request for /%61%20b.
      auto lit = PathUnescape(seg);
      if (!lit) return Fail(Errorf("http: pattern %q: %w", pattern, lit.error()));
      r.segments.push_back({Kind::Literal, std::move(*lit)});
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return r;
}

// Whether a decoded segment is, or (through an escaped "/") holds, "." or "..".
bool hasDotPart(std::string_view seg) {
  while (true) {
    size_t slash = seg.find('/');
    std::string_view part = seg.substr(0, slash);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    seg.remove_prefix(slash + 1);
  }
}

// The raw path's segments after the leading "/", or nullopt when the path
// is not in clean form (empty inner segments, "." or "..", bad escapes).
std::optional<std::vector<std::string_view>> splitClean(std::string_view raw) {
  if (raw.empty() || raw[0] != '/') return std::nullopt;
  std::vector<std::string_view> segs;
  raw.remove_prefix(1);
  while (true) {
    size_t slash = raw.find('/');
    std::string_view seg = raw.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // Only the last segment may be empty: /a/ splits into "a" and "", while /a//b is refused.
    if (seg.empty() && !last) return std::nullopt;
    auto decoded = PathUnescape(seg);
    // Checked after decoding, so %2e%2e and a%2F.. are refused like their plain forms, and no
    // wildcard value has a dot part between its slashes.
    if (!decoded || hasDotPart(*decoded)) return std::nullopt;
    segs.push_back(seg);
    if (last) break;
    raw.remove_prefix(slash + 1);
  }
  return segs;
}

using Values = std::vector<std::pair<std::string, std::string>>;

bool matchPath(const Route& route, const std::vector<std::string_view>& segs, Values* values) {
  size_t i = 0;
  for (const Segment& p : route.segments) {
    if (p.kind == Kind::Multi) {
      if (i >= segs.size()) return false;
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest.append(segs[j]);
      }
      // The dereference relies on splitClean having decoded each segment already; joining them
      // with slashes cannot break an escape.
      if (values && !p.text.empty()) values->emplace_back(p.text, *PathUnescape(rest));
      return true;
    }
    if (i >= segs.size()) return false;
    std::string seg = *PathUnescape(segs[i]);
    if (p.kind == Kind::Literal) {
      if (seg != p.text) return false;
    } else {
      if (seg.empty()) return false;
      if (values) values->emplace_back(p.text, std::move(seg));
    }
    ++i;
  }
  return i == segs.size();
}

bool matchMethod(const Route& route, std::string_view method) {
  return route.method.empty() || route.method == method ||
         (route.method == "GET" && method == "HEAD");
}

}  // namespace

Mux& Mux::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  auto route = parsePattern(pattern);
  if (!route) {
    errors_.push_back(route.error());
    return *this;
  }
  if (!handler) {
    errors_.push_back(Errorf("http: pattern %q: no handler", pattern));
    return *this;
  }
  for (const Route& other : routes_) {
    Rel rel = compare(*route, other);
    // Neither pattern would win for a request that both match, so the newcomer is refused. One
    // being more specific than the other is fine.
    if (rel == Rel::Equivalent || rel == Rel::Overlaps) {
      errors_.push_back(
          Errorf("http: pattern %q conflicts with pattern %q", pattern, other.pattern));
      return *this;
    }
  }
  route->handler = std::move(handler);
  routes_.push_back(std::move(*route));
  return *this;
}

Mux& Mux::HandleFunc(std::string_view pattern, HandlerFunc f) {
  // An empty function is passed on as null, so Handle records an error at registration instead of
  // the call throwing during a request.
  return Handle(pattern, f ? MakeHandler(std::move(f)) : nullptr);
}

std::optional<Error> Mux::Err() const {
  if (errors_.empty()) return std::nullopt;
  return Join(errors_);
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) {
  auto segs = splitClean(r.raw_path.empty() ? std::string_view(r.path) : r.raw_path);
  if (!segs) {
    NotFound(w);
    return;
  }
  const Route* best = nullptr;
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (!matchPath(route, *segs, nullptr)) continue;
    if (!matchMethod(route, r.method)) {
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
      continue;
    }
    // The order of registration does not matter: two routes that both match cannot be disjoint,
    // and Handle let in none that overlap or are equivalent, so one is more specific.
    if (!best || compare(route, *best) == Rel::MoreSpecific) best = &route;
  }
  if (best) {
    Values values;
    // A second pass just for the values, so routes that lost leave nothing on the request.
    matchPath(*best, *segs, &values);
    for (auto& [name, value] : values) r.SetPathValue(name, std::move(value));
    best->handler->ServeHTTP(w, r);
    return;
  }
  // No route fits the path under any method, hence 404; otherwise the path exists and the answer
  // is 405 with the methods it takes.
  if (allowed.empty()) {
    NotFound(w);
    return;
  }
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  WriteText(w, "Method Not Allowed", 405);
}

}  // namespace velkora::http
