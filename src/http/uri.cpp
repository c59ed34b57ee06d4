/*
 * Splits URI text into its components, writes them out again and resolves references. ParseURI
 * cuts off the scheme, then the fragment, the query and the authority, and what is left is the
 * path; each cut relies on the earlier delimiters being gone. User info, names, path, query and
 * fragment pass through component, which leaves them escaped, so String can join them without
 * checking again. Resolve takes parsed URIs and passes the paths it takes or merges from a
 * reference through RemoveDotSegments. The first failure ends a parse and is handed up as a
 * Result.
 */
#include "http/uri.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <array>

namespace velkora::http {
namespace {

bool isAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
// The unsigned parameter matters: as a negative char, a UTF-8 byte such as 0xc3 would fall below
// 0x20 and be refused instead of escaped.
bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// What each component may hold besides unreserved characters, sub-delims
// and percent escapes.
enum class Part { UserInfo, RegName, Path, Query };

// "%" is in none of these sets, so component must deal with escapes before it asks here.
bool allowed(Part part, unsigned char c) {
  if (isUnreserved(c) || isSubDelim(c)) return true;
  switch (part) {
    case Part::UserInfo:
      return c == ':';
    case Part::RegName:
      return false;
    case Part::Path:
      return c == ':' || c == '@' || c == '/';
    case Part::Query:
      return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

// Checks one component and escapes the bytes it may not hold. Control
// characters and broken escapes are refused; in a host, so is every printable
// ASCII byte outside the grammar (a non-ASCII byte of a name is escaped).
Result<std::string> component(std::string_view s, Part part, std::string_view what) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (isControl(c)) return Fail(fmt::format("uri: a control character in the {}", what));
    if (c == '%') {
      // Both digits must lie inside s: in a lone "%4", i + 2 equals the size and the escape is
      // refused before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        return Fail(fmt::format("uri: a broken percent escape in the {}", what));
      }
      // Copied as it came, so "%7e" keeps its lower case and is not escaped a second time when a
      // normal form is read again.
      out.append(s.substr(i, 3));
      i += 2;
      continue;
    }
    if (allowed(part, c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (part == Part::RegName && c < 0x80) {
      return Fail(fmt::format("uri: the character \"{}\" does not belong in a host", s[i]));
    }
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0f]);
  }
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "[" ( IPv6address / IPvFuture ) "]", the brackets already taken off.
bool validIPLiteral(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == 'v' || s[0] == 'V') {
    size_t dot = s.find('.');
    // A dot below index 2 leaves no hex digit after the "v", as in "v.x"; a dot at the very end
    // leaves no address.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!isHex(static_cast<unsigned char>(s[i]))) return false;
    }
    for (size_t i = dot + 1; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  std::array<unsigned char, 16> addr{};
  return inet_pton(AF_INET6, std::string(s).c_str(), addr.data()) == 1;
}

// User info goes first, since its ":" would otherwise look like the start of a port:
// "user:pw@[::1]:21" gives "user:pw", then "[::1]", then rest ":21" and port "21".
Result<Authority> parseAuthority(std::string_view s) {
  Authority a;
  if (size_t at = s.find('@'); at != std::string_view::npos) {
    if (s.find('@', at + 1) != std::string_view::npos) {
      return Fail("uri: the authority holds more than one \"@\"");
    }
    auto user = component(s.substr(0, at), Part::UserInfo, "user info");
    if (!user) return Fail(user.error());
    a.userinfo = std::move(*user);
    s.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return Fail("uri: an IP literal without its \"]\"");
    if (!validIPLiteral(s.substr(1, close - 1))) return Fail("uri: a malformed IP literal");
    a.host = std::string(s.substr(0, close + 1));
    rest = s.substr(close + 1);
  } else {
    // Outside brackets a host holds no ":", so the first one starts the port. Without one,
    // substr(0, npos) takes all of s.
    size_t colon = s.find(':');
    auto host = component(s.substr(0, colon), Part::RegName, "host");
    if (!host) return Fail(host.error());
    a.host = std::move(*host);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':') return Fail("uri: the host is followed by something that is not a port");
    rest.remove_prefix(1);
    for (unsigned char c : rest) {
      if (!isDigit(c)) return Fail("uri: a port that is not a number");
    }
    a.port = std::string(rest);
  }
  return a;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string URI::Host() const {
  return authority ? authority->host : std::string();
}

std::string URI::HostPort() const {
  if (!authority) return {};
  if (authority->port.empty()) return authority->host;
  return authority->host + ":" + authority->port;
}

std::string URI::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (authority) {
    out += "//";
    // This tests presence, not emptiness: user info that is there but empty still writes its "@".
    // The query and fragment below work alike.
    if (authority->userinfo) out += *authority->userinfo + "@";
    out += HostPort();
    // A path after an authority is empty or begins with "/".
    if (!path.empty() && path[0] != '/') out += "/";
  } else if (path.starts_with("//")) {
    // Written bare it would read back as an authority.
    out += "/.";
  } else if (scheme.empty()) {
    // A first segment holding ":" would read back as a scheme.
    size_t colon = path.find(':');
    // With no "/", find gives npos, which is above every index, so "a:b" gets the prefix; in
    // "a/b:c" the slash comes first and none is needed.
    if (colon != std::string::npos && path.find('/') > colon) out += "./";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<URI> ParseURI(std::string_view text) {
  URI u;
  std::string_view s = text;

  // Whichever delimiter comes first decides: "mailto:x" stops at ":" and has a scheme, "a/b:c"
  // stops at "/" and has none.
  size_t end = s.find_first_of(":/?#");
  if (end != std::string_view::npos && s[end] == ':') {
    std::string_view scheme = s.substr(0, end);
    // Before any "/", "?" or "#", a ":" ends a scheme: a relative reference
    // may not hold one in its first segment.
    if (!validScheme(scheme)) return Fail("uri: a malformed scheme");
    u.scheme = lower(scheme);
    s.remove_prefix(end + 1);
  }

  // The fragment goes before the query because it may hold a "?": "a#b?c" has the fragment "b?c"
  // and no query. Any later "#" is escaped to "%23".
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    auto fragment = component(s.substr(hash + 1), Part::Query, "fragment");
    if (!fragment) return Fail(fragment.error());
    u.fragment = std::move(*fragment);
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    auto query = component(s.substr(q + 1), Part::Query, "query");
    if (!query) return Fail(query.error());
    u.query = std::move(*query);
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    auto authority = parseAuthority(s.substr(0, slash));
    if (!authority) return Fail(authority.error());
    u.authority = std::move(*authority);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  auto path = component(s, Part::Path, "path");
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

// Each round shortens `in`, moving one segment to `out` or dropping a dot segment. For
// "/a/b/../g", `out` grows to "/a/b", the ".." cuts it to "/a", and "/g" is appended.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? std::string_view("/") : in.substr(3);
      // Drops the last segment with its "/". When `out` is already empty this does nothing, so
      // extra ".." segments stop at the root.
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from index 1 keeps a leading "/" with its segment and moves at least one byte,
      // so an empty segment in "//b" counts as "/".
      size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

URI Resolve(const URI& base, const URI& ref) {
  URI t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  if (ref.authority) {
    t.authority = ref.authority;
    t.path = RemoveDotSegments(ref.path);
    t.query = ref.query;
  } else {
    // An empty path means the base's own document: its path is kept as it stands, and its query
    // too unless the reference brings one.
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.query ? ref.query : base.query;
    } else {
      if (ref.path.starts_with('/')) {
        t.path = RemoveDotSegments(ref.path);
      } else {
        std::string merged;
        if (base.authority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          // The base's last segment gives way to the reference: "/b/c/d;p" has its last slash at
          // 4, so "/b/c/" is joined with "g".
          size_t slash = base.path.rfind('/');
          merged =
              slash == std::string::npos ? ref.path : base.path.substr(0, slash + 1) + ref.path;
        }
        t.path = RemoveDotSegments(merged);
      }
      // Once the reference has a path, the base's query is dropped even if the reference has none.
      t.query = ref.query;
    }
    t.authority = base.authority;
  }
  t.scheme = base.scheme;
  t.fragment = ref.fragment;
  return t;
}

}  // namespace velkora::http
