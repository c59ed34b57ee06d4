#include "proxy/web_address.h"

#include <curl/curl.h>

#include <array>
#include <memory>

namespace velkora::proxy {

namespace {

struct CurlURLFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using curlURL = std::unique_ptr<CURLU, CurlURLFree>;

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The signs a plain path may hold: the unreserved ones, the sub-delimiters,
// ":", "@" and "/". None of them is escaped, unescaped or refused by the URL
// API, and none needs an escape in a JSON text.
constexpr std::array<bool, 256> plainPathSigns() {
  std::array<bool, 256> in{};
  for (int c = 'a'; c <= 'z'; ++c) in[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) in[c] = true;
  for (int c = '0'; c <= '9'; ++c) in[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) in[static_cast<unsigned char>(c)] = true;
  return in;
}
constexpr std::array<bool, 256> kPlainPath = plainPathSigns();

// The signs of a plain host name's labels: lower-case letters, digits and "-".
constexpr std::array<bool, 256> hostSigns() {
  std::array<bool, 256> in{};
  for (int c = 'a'; c <= 'z'; ++c) in[c] = true;
  for (int c = '0'; c <= '9'; ++c) in[c] = true;
  in['-'] = true;
  return in;
}
constexpr std::array<bool, 256> kHostSign = hostSigns();

bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `port` is 1 to 65535 written without a leading zero.
bool plainPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Where the run of signs that a plain path may hold ends, from address[i] on.
std::size_t plainRunEnd(std::string_view address, std::size_t i) {
  auto plain = [&](std::size_t at) { return kPlainPath[static_cast<unsigned char>(address[at])]; };
  // Four signs are looked at with one branch: paths are mostly plain.
  while (i + 4 <= address.size() && (plain(i) & plain(i + 1) & plain(i + 2) & plain(i + 3))) i += 4;
  while (i < address.size() && plain(i)) ++i;
  return i;
}

}  // namespace

std::optional<PlainWebAddress> ReadPlainWebAddress(std::string_view address) {
  // Far below the URL API's own limit on what it reads.
  if (address.size() > 8000) return std::nullopt;
  std::size_t start;
  if (address.starts_with("https://")) {
    start = 8;
  } else if (address.starts_with("http://")) {
    start = 7;
  } else {
    return std::nullopt;
  }
  const std::size_t n = address.size();
  // The host: labels of lower-case letters, digits and "-", none empty, the
  // last beginning with a letter (so that it can never be read as an IPv4
  // address in one of its many forms).
  std::size_t i = start;
  std::size_t label = start;  // where the current label begins
  for (; i < n; ++i) {
    const char c = address[i];
    if (kHostSign[static_cast<unsigned char>(c)]) continue;
    if (c != '.') break;
    if (i == label) return std::nullopt;
    label = i + 1;
  }
  if (label >= i || !isLower(address[label])) return std::nullopt;
  if (i < n && address[i] == ':') {
    const std::size_t port = i + 1;
    for (i = port; i < n && isDigit(address[i]);) ++i;
    if (!plainPort(address.substr(port, i - port))) return std::nullopt;
  }
  const std::size_t authorityEnd = i;
  if (i < n && address[i] != '/' && address[i] != '?' && address[i] != '#') return std::nullopt;
  // Then a path, a query after the first "?" and a fragment after the first
  // "#": the query and the fragment may also hold "?".
  i = plainRunEnd(address, i);
  const std::string_view path = address.substr(authorityEnd, i - authorityEnd);
  std::string_view query;
  if (i < n && address[i] == '?') {
    const std::size_t from = i + 1;
    for (i = from; (i = plainRunEnd(address, i)) < n && address[i] == '?';) ++i;
    query = address.substr(from, i - from);
  }
  if (i < n && address[i] == '#') {
    for (++i; (i = plainRunEnd(address, i)) < n && address[i] == '?';) ++i;
  }
  if (i != n) return std::nullopt;
  return PlainWebAddress{address.substr(0, authorityEnd), path.empty() ? "/" : path, query};
}

std::optional<WebAddress> ReadWebAddressByCurl(std::string_view address) {
  // The URL API reads up to the first zero byte: an address holding one is
  // not the address it would read.
  if (address.find('\0') != std::string_view::npos) return std::nullopt;
  curlURL h(curl_url());
  if (!h) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(h.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  auto host = part(h.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (part(h.get(), CURLUPART_USER) || part(h.get(), CURLUPART_PASSWORD)) return std::nullopt;
  WebAddress out;
  out.origin = *scheme + "://" + *host;
  if (auto port = part(h.get(), CURLUPART_PORT)) out.origin += ":" + *port;
  out.path = part(h.get(), CURLUPART_PATH).value_or("");
  // An empty path is the root: the local address always has one.
  if (out.path.empty()) out.path.push_back('/');
  out.query = part(h.get(), CURLUPART_QUERY).value_or("");
  return out;
}

std::optional<WebAddress> ReadWebAddress(std::string_view address) {
  if (auto plain = ReadPlainWebAddress(address)) {
    return WebAddress{std::string(plain->origin), std::string(plain->path),
                      std::string(plain->query)};
  }
  return ReadWebAddressByCurl(address);
}

}  // namespace velkora::proxy
