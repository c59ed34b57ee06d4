#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/format.h"
#include "http/request.h"

namespace velkora::http {

const Error ErrUnreachable("http: the server cannot be reached");
const Error ErrTooManyRedirects("http: stopped after too many redirects");

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host without brackets or port: "[::1]:80" gives "::1", "a.b:80" gives "a.b".
std::string bareHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return lowerASCII(host);
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool noProxyMatches(std::string_view list, const std::string& host) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == list.npos ? list.npos : comma - start);
    start = comma == list.npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    if (item == "*") return true;
    std::string name = bareHost(item);
    if (!name.empty() && name.front() == '.') name.erase(0, 1);
    if (name.empty()) continue;
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

struct urlParts {
  std::string url;     // normalised address
  std::string scheme;  // "http" or "https"
  std::string host;    // as written, with the port when the address has one
  std::string key;     // scheme, host and port: where a connection goes
};

Result<urlParts> parseURL(std::string_view address, std::string_view base = {}) {
  CURLU* u = curl_url();
  if (!u) return Fail("http: out of memory");
  auto cleanup = [&] { curl_url_cleanup(u); };
  auto get = [&](CURLUPart part, unsigned flags = 0) -> std::string {
    char* out = nullptr;
    std::string s;
    if (curl_url_get(u, part, &out, flags) == CURLUE_OK && out) s = out;
    curl_free(out);
    return s;
  };
  std::string addr(address);
  // The library reads the address as a C string: a NUL would cut it short
  // and send a request for an address the caller never gave.
  if (address.find('\0') != std::string_view::npos || base.find('\0') != std::string_view::npos) {
    cleanup();
    return Fail(Errorf("http: invalid address %q", addr));
  }
  if (!base.empty()) {
    std::string b(base);
    if (curl_url_set(u, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) {
      cleanup();
      return Fail(Errorf("http: invalid address %q", b));
    }
  }
  if (curl_url_set(u, CURLUPART_URL, addr.c_str(), 0) != CURLUE_OK) {
    cleanup();
    return Fail(Errorf("http: invalid address %q", addr));
  }
  urlParts p;
  p.scheme = lowerASCII(get(CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https") {
    cleanup();
    return Fail(Errorf("http: unsupported address %q", addr));
  }
  // An absolute address goes to the library as it came; a resolved one is rebuilt.
  p.url = base.empty() ? addr : get(CURLUPART_URL);
  std::string host = get(CURLUPART_HOST);
  std::string port = get(CURLUPART_PORT);
  p.host = port.empty() ? host : host + ":" + port;
  p.key = p.scheme + "://" + host + ":" +
          (!port.empty()         ? port
           : p.scheme == "https" ? std::string("443")
                                 : std::string("80"));
  cleanup();
  if (host.empty()) return Fail(Errorf("http: address %q has no host", addr));
  return p;
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

// Headers that frame the message or steer the connection. The client sets
// them itself: one from the caller (a Content-Length shorter than the body)
// would let a second request ride on a pooled connection.
constexpr std::string_view kFramingHeaders[] = {
    "Content-Length", "Transfer-Encoding", "Host", "Connection", "Upgrade", "TE", "Trailer",
    "Keep-Alive",     "Proxy-Connection"};

Result<void> checkCallerHeaders(const Headers& header) {
  for (const auto& [name, value] : header) {
    for (std::string_view framing : kFramingHeaders) {
      if (EqualFoldASCII(name, framing)) {
        return Fail(Errorf("http: header %q is set by the client itself", name));
      }
    }
  }
  return Ok();
}

// Values of one list header, split at commas and trimmed.
std::vector<std::string> listValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string_view item(v);
      item = item.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? v.size() + 1 : comma + 1;
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      out.emplace_back(item);
    }
  }
  return out;
}

// A plain decimal length that fits; none for anything else ("+3", "3abc",
// "0x10", a value past 64 bits), which the library may read otherwise.
std::optional<std::int64_t> parseLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The length that frames the answer's body (-1 when none does), or why the
// body's end cannot be trusted: the library reads such a body to an end of
// its own choosing (the close of the connection, the last chunk), so that a
// body cut short or carrying the start of another answer would pass as whole,
// or a length would be reported that the body was never framed by.
std::expected<std::int64_t, std::string> framedLength(const Headers& header) {
  // No coding is asked for, so chunked alone is the only one an answer may
  // carry: any other (twice chunked, a compression, a name unknown) would
  // hand over a body still coded as if it were the content.
  if (header.Has("Transfer-Encoding")) {
    // Empty list items too: the library then may not see the chunks at all.
    auto codings = listValues(header.Values("Transfer-Encoding"));
    if (codings.size() != 1 || !EqualFoldASCII(codings.front(), "chunked")) {
      std::string given;
      for (const auto& v : header.Values("Transfer-Encoding")) {
        given += given.empty() ? v : ", " + v;
      }
      return std::unexpected(
          Sprintf("the answer's transfer coding %q is not chunked alone", given));
    }
  }
  auto lengths = listValues(header.Values("Content-Length"));
  if (lengths.empty()) return -1;
  for (const auto& l : lengths) {
    if (l != lengths.front()) return std::unexpected("the answer gives two different lengths");
  }
  auto n = parseLength(lengths.front());
  if (!n) return std::unexpected("the answer gives an invalid length");
  if (header.Has("Transfer-Encoding")) {
    return std::unexpected("the answer gives both a length and a transfer coding");
  }
  return *n;
}

// Takes a chunked body apart as it arrives. The library still finds the
// body's end, and so whether the connection can be kept, but reads a size
// line such as "5x", "5 x" or "5 " as 5; this reads a size line only as hex
// digits and an optional extension (blanks before it allowed), and refuses
// anything else. Bounded: a size line or a trailer
// that never ends fails rather than hold the transfer with nothing to show.
class chunkDecoder {
 public:
  // Feeds the next raw bytes; `out` gets each run of content bytes. The
  // reason the body is refused, or "" while it is sound.
  template <class Out>
  std::string Feed(std::string_view in, Out&& out) {
    for (size_t i = 0; i < in.size();) {
      const char c = in[i];
      switch (state_) {
        case State::Size: {
          const int d = hexValue(c);
          if (d < 0) {
            if (digits_ == 0) return "a chunk size line does not begin with a hexadecimal size";
            state_ = State::AfterSize;
            continue;  // the same byte, read after the size
          }
          if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 5)) {
            return "a chunk size is too large";
          }
          if (++digits_ > kMaxLine) return "a chunk size line is too long";
          size_ = size_ * 16 + static_cast<std::uint64_t>(d);
          break;
        }
        case State::AfterSize:
          if (c == ';') {
            state_ = State::Extension;
          } else if (c == '\r') {
            state_ = State::SizeLF;
          } else if (c == '\n') {
            endSizeLine();
          } else if (c == ' ' || c == '\t') {
            state_ = State::Blanks;
          } else {
            return "a chunk size line holds more than a hexadecimal size";
          }
          break;
        case State::Blanks:
          // Blanks may stand only before an extension.
          if (c == ';') {
            state_ = State::Extension;
          } else if (c != ' ' && c != '\t') {
            return "a chunk size line holds more than a hexadecimal size";
          }
          break;
        case State::Extension:
          if (c == '\n') endSizeLine();
          break;
        case State::SizeLF:
          if (c != '\n') return "a chunk size line does not end in CRLF";
          endSizeLine();
          break;
        case State::Data: {
          const size_t n = static_cast<size_t>(
              std::min<std::uint64_t>(size_, static_cast<std::uint64_t>(in.size() - i)));
          out(in.substr(i, n));
          size_ -= n;
          i += n;
          if (size_ == 0) state_ = State::DataCR;
          continue;
        }
        case State::DataCR:
          if (c == '\n') {
            startSizeLine();
          } else if (c == '\r') {
            state_ = State::DataLF;
          } else {
            return "a chunk is longer than its size";
          }
          break;
        case State::DataLF:
          if (c != '\n') return "a chunk is longer than its size";
          startSizeLine();
          break;
        case State::TrailerStart:
          state_ = c == '\r' ? State::EndLF : c == '\n' ? State::Done : State::Trailer;
          break;
        case State::Trailer:
          if (c == '\n') state_ = State::TrailerStart;
          break;
        case State::EndLF:
          if (c != '\n') return "the trailer's last line does not end in CRLF";
          state_ = State::Done;
          break;
        case State::Done:
          // Nothing after the last chunk is the body's.
          return {};
      }
      ++i;
      if (state_ == State::Extension || state_ == State::AfterSize || state_ == State::Blanks) {
        if (++line_ > kMaxLine) return "a chunk size line is too long";
      } else if (state_ == State::Trailer || state_ == State::TrailerStart ||
                 state_ == State::EndLF) {
        if (++trailer_ > kMaxTrailer) return "the answer's trailer fields are too large";
      }
    }
    return {};
  }

  // Whether the last chunk and the trailer after it have come.
  bool Done() const { return state_ == State::Done; }

 private:
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailer = 256 * 1024;

  enum class State {
    Size,
    AfterSize,
    Blanks,
    Extension,
    SizeLF,
    Data,
    DataCR,
    DataLF,
    TrailerStart,
    Trailer,
    EndLF,
    Done
  };

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  void startSizeLine() {
    state_ = State::Size;
    size_ = 0;
    digits_ = 0;
    line_ = 0;
  }
  void endSizeLine() { state_ = size_ == 0 ? State::TrailerStart : State::Data; }

  State state_ = State::Size;
  std::uint64_t size_ = 0;
  size_t digits_ = 0;
  size_t line_ = 0;
  size_t trailer_ = 0;
};

Unreachable::Cause causeOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Unreachable::Cause::Resolve;
    case CURLE_COULDNT_CONNECT:
      return Unreachable::Cause::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Unreachable::Cause::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Unreachable::Cause::TLS;
    default:
      return Unreachable::Cause::Broken;
  }
}

Error unreachable(std::string_view method, const std::string& host, Unreachable::Cause cause,
                  std::string reason) {
  std::string text = Sprintf("http: %s %s: %s", method, host, reason);
  return Error::Wrapping(std::move(text),
                         {ErrUnreachable, Error::Typed(reason, Unreachable{cause, host, reason})});
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings p;
  p.http = envAny("HTTP_PROXY", "http_proxy");
  p.https = envAny("HTTPS_PROXY", "https_proxy");
  p.no_proxy = envAny("NO_PROXY", "no_proxy");
  return p;
}

std::string ProxySettings::For(std::string_view scheme, std::string_view host) const {
  const std::string& proxy = EqualFoldASCII(scheme, "https") ? https : http;
  if (proxy.empty()) return {};
  std::string name = bareHost(host);
  if (isLoopback(name) || noProxyMatches(no_proxy, name)) return {};
  return proxy;
}

namespace detail {

// One transfer's worth of libcurl state: a multi handle driving one easy
// handle. The connection cache lives in the multi handle, so a slot that goes
// back to the pool keeps its connection for the next request to the same place.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Steady::time_point expires;
  std::string readahead;  // kept with the slot so that its memory is reused
  // Sockets opened for the transfer under way, watched until one connects:
  // the library reports a connection only once TLS is up too.
  std::vector<curl_socket_t> opened;
  // Every socket of this slot not closed yet, the cached connection's too
  // (a reused connection opens nothing).
  std::vector<curl_socket_t> live;

  static curl_socket_t onOpen(void* self, curlsocktype, curl_sockaddr* a) {
    curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<Slot*>(self)->opened.push_back(fd);
    static_cast<Slot*>(self)->live.push_back(fd);
    return fd;
  }
  // Called for a connection's socket whenever it closes, also after the
  // transfer that opened it has gone: so it works on the slot, which outlives
  // every connection in its cache.
  static int onClose(void* self, curl_socket_t fd) {
    std::erase(static_cast<Slot*>(self)->opened, fd);
    std::erase(static_cast<Slot*>(self)->live, fd);
    return close(fd);
  }
  // Bytes handed to the slot's sockets that the peer has not acknowledged
  // yet. One transfer at a time uses the slot, so every queued byte is its
  // own. Zero where the system cannot tell.
  curl_off_t queued() const {
    curl_off_t sum = 0;
#ifdef __linux__
    for (curl_socket_t fd : live) {
      int n = 0;
      if (::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0) sum += n;
    }
#endif
    return sum;
  }
  bool anyConnected() const {
    for (curl_socket_t fd : opened) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
  }

  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

class Pool {
 public:
  explicit Pool(milliseconds idle) : idle_(idle) {
    reaper_ = std::jthread([this](std::stop_token st) { reap(st); });
  }
  ~Pool() {
    reaper_.request_stop();
    reaper_.join();
  }

  std::unique_ptr<Slot> Acquire(const std::string& key) {
    {
      std::scoped_lock lock(mu_);
      for (auto it = idle_slots_.rbegin(); it != idle_slots_.rend(); ++it) {
        if ((*it)->key == key && (*it)->expires > Steady::now()) {
          auto slot = std::move(*it);
          idle_slots_.erase(std::next(it).base());
          return slot;
        }
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->key = key;
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> drop;
    bool wake = false;
    {
      std::scoped_lock lock(mu_);
      slot->expires = Steady::now() + idle_;
      wake = slot->expires < sleeping_until_;
      woken_ = woken_ || wake;
      size_t same = 0;
      for (const auto& s : idle_slots_) same += s->key == slot->key;
      if (same >= kPerPlace) {
        auto oldest = std::find_if(idle_slots_.begin(), idle_slots_.end(),
                                   [&](const auto& s) { return s->key == slot->key; });
        drop.push_back(std::move(*oldest));
        idle_slots_.erase(oldest);
      }
      idle_slots_.push_back(std::move(slot));
      if (idle_slots_.size() > kTotal) {
        drop.push_back(std::move(idle_slots_.front()));
        idle_slots_.erase(idle_slots_.begin());
      }
    }
    if (wake) cv_.notify_all();
  }

  void CloseIdle() {
    std::vector<std::unique_ptr<Slot>> drop;
    std::scoped_lock lock(mu_);
    drop.swap(idle_slots_);
  }

 private:
  static constexpr size_t kPerPlace = 8;
  static constexpr size_t kTotal = 64;

  // Closes expired slots, then sleeps until the next expiry, or for one idle
  // period when nothing waits: a slot released later expires later still, so
  // releases almost never have to wake it.
  void reap(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      auto now = Steady::now();
      std::vector<std::unique_ptr<Slot>> expired;
      Steady::time_point next = now + idle_;
      for (auto it = idle_slots_.begin(); it != idle_slots_.end();) {
        if ((*it)->expires <= now) {
          expired.push_back(std::move(*it));
          it = idle_slots_.erase(it);
        } else {
          next = std::min(next, (*it)->expires);
          ++it;
        }
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();
        lock.lock();
        continue;
      }
      sleeping_until_ = next;
      cv_.wait_until(lock, st, next, [&] { return woken_; });
      woken_ = false;
    }
  }

  const milliseconds idle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Slot>> idle_slots_;  // least recently used first
  Steady::time_point sleeping_until_ = Steady::time_point::min();
  bool woken_ = false;
  std::jthread reaper_;
};

class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot,
           std::shared_ptr<const ClientOptions> options, const Context& ctx,
           const OutgoingRequest& req, urlParts url, std::string body)
      : pool_(std::move(pool)),
        slot_(std::move(slot)),
        keep_options_(std::move(options)),
        options_(*keep_options_),
        ctx_(ctx),
        method_(req.method),
        url_(std::move(url)),
        body_(std::move(body)),
        buf_(slot_->readahead) {
    buf_.clear();
  }

  ~Transfer() {
    wake_.reset();
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    // The idle handle calls nothing; the next transfer resets it whole.
    curl_easy_setopt(slot_->easy, CURLOPT_ERRORBUFFER, nullptr);
    if (headers_) curl_slist_free_all(headers_);
    if (resolve_) curl_slist_free_all(resolve_);
    pool_->Release(std::move(slot_));
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<void> Start(const OutgoingRequest& req) {
    CURL* e = slot_->easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url_.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A cancelled transfer must not wait for a name lookup still under way.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // The library's own limit covers connect and handshake together; each
    // phase's own limit is enforced while the transfer is driven.
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((options_.connect_timeout + options_.tls_handshake_timeout).count()));
    long keep = std::max<long>(1, static_cast<long>(options_.keep_alive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keep);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keep);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     std::max<long>(1, static_cast<long>(options_.idle_timeout.count() / 1000)));
    proxy_ = options_.proxy.For(url_.scheme, url_.host);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    if (!proxy_.empty() && !options_.proxy.no_proxy.empty()) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, options_.proxy.no_proxy.c_str());
    }
    slot_->opened.clear();
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Slot::onOpen);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, slot_.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Slot::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, slot_.get());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Chunks come as sent and are taken apart here (chunkDecoder).
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 0L);

    bool withBody = !body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    if (method_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    bool hasType = false;
    bool hasExpect = false;
    bool hasAccept = false;
    for (const auto& [name, value] : req.header) {
      if (!IsToken(name) || !validHeaderValue(value)) {
        return Fail(Errorf("http: invalid header %q", name));
      }
      hasType |= EqualFoldASCII(name, "Content-Type");
      hasExpect |= EqualFoldASCII(name, "Expect");
      hasAccept |= EqualFoldASCII(name, "Accept");
      // "Name;" is how the library sends a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // Nothing that the caller did not ask for: no form type on a bare POST,
    // no 100-continue round trip before larger bodies.
    if (withBody && !hasType) headers_ = curl_slist_append(headers_, "Content-Type:");
    if (!hasExpect) headers_ = curl_slist_append(headers_, "Expect:");
    if (!hasAccept) headers_ = curl_slist_append(headers_, "Accept:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    for (const auto& entry : options_.resolve)
      resolve_ = curl_slist_append(resolve_, entry.c_str());
    if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);

    start_ = Steady::now();
    if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) return Fail("http: cannot start");
    added_ = true;
    CURLM* multi = slot_->multi;
    wake_.emplace(ctx_.Token(), [multi] { curl_multi_wakeup(multi); });
    return Ok();
  }

  Result<void> AwaitHeaders() {
    while (!headers_done_) {
      if (done_) {
        // The library stops a header line it finds too long with an "out
        // of memory" that says nothing of what happened.
        if (headers_too_large_ || result_ == CURLE_OUT_OF_MEMORY) {
          return Fail(unreachable(method_, url_.host, Unreachable::Cause::Broken,
                                  "the answer's headers are too large"));
        }
        if (result_ != CURLE_OK) return Fail(fromCurl(result_));
        return Fail(unreachable(method_, url_.host, Unreachable::Cause::Broken,
                                "the answer ended before its headers"));
      }
      if (auto s = step(); !s) return s;
    }
    return Ok();
  }

  Result<size_t> Read(std::span<char> buf) {
    if (failed_) return Fail(*failed_);
    // Checked on every read: while bytes keep arriving (or wait read ahead)
    // the transfer never has to wait, so no wake-up would ever notice.
    if (auto live = checkContext(); !live) return Fail(live.error());
    if (buf.empty()) return 0;
    if (buf_.size() == off_) {
      // Nothing read ahead: the next bytes go straight into the caller's buffer.
      direct_ = buf;
      direct_n_ = 0;
    }
    struct stopDirect {
      Transfer* t;
      ~stopDirect() { t->direct_ = {}; }
    } stop{this};
    while (buf_.size() == off_ && direct_n_ == 0) {
      if (done_) {
        if (auto fault = bodyFault(); !fault.empty()) {
          failed_ = unreachable(method_, url_.host, Unreachable::Cause::Broken, fault);
          return Fail(*failed_);
        }
        if (result_ != CURLE_OK) {
          failed_ = fromCurl(result_);
          return Fail(*failed_);
        }
        return 0;
      }
      if (paused_) {
        paused_ = false;
        curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
        continue;
      }
      if (auto s = step(); !s) return Fail(s.error());
    }
    if (direct_n_ > 0) {
      size_t n = direct_n_;
      direct_n_ = 0;
      return n;
    }
    size_t n = std::min(buf.size(), buf_.size() - off_);
    std::memcpy(buf.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return n;
  }

  // Moves what the socket already holds without waiting for more; true when
  // the answer is then complete, so that its connection can be kept.
  bool Settle() {
    if (!done_ && added_ && !failed_) {
      int running = 0;
      curl_multi_perform(slot_->multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
    }
    return done_ && result_ == CURLE_OK && bodyFault().empty();
  }

  int status_ = 0;
  Headers header_;
  std::string url() const { return url_.url; }

 private:
  // Bytes the transfer reads ahead of its reader before it pauses; small
  // enough to stay in reused heap memory.
  static constexpr size_t kMaxBuffered = 64 * 1024;
  // All header lines of one exchange, interim answers and trailer fields included.
  static constexpr size_t kMaxHeaderBytes = 256 * 1024;

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    t->header_bytes_ += len;
    if (t->header_bytes_ > kMaxHeaderBytes) {
      t->headers_too_large_ = true;
      return 0;
    }
    // The library hands over a chunked answer's trailer fields here too, in
    // the same call as the header section when all came in one read. The
    // header section is what came before the body: fields sent after it are
    // not the answer's headers, and none of them may frame it or stand for
    // one that did (a token, a type, a status line). No caller needs them.
    if (t->headers_done_) return len;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->status_ = 0;
      t->header_.Clear();
      size_t sp = line.find(' ');
      if (sp != line.npos && line.size() >= sp + 4) {
        int code = 0;
        for (size_t i = sp + 1; i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') return 0;
          code = code * 10 + (line[i] - '0');
        }
        t->status_ = code;
      }
      return len;
    }
    if (line.empty()) {
      // An interim (1xx) answer is followed by the real one.
      if (t->status_ >= 200) {
        t->headers_done_ = true;
        t->startBody();
      }
      return len;
    }
    // Folded continuation lines are obsolete and dropped.
    if (line.front() == ' ' || line.front() == '\t') return len;
    size_t colon = line.find(':');
    if (colon == line.npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->header_.Add(name, value);
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (t->buf_.size() - t->off_ >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->chunks_) {
      t->deliver(std::string_view(data, len));
      return len;
    }
    t->chunk_fault_ =
        t->chunks_->Feed(std::string_view(data, len), [t](std::string_view c) { t->deliver(c); });
    // Anything but all of it stops the transfer.
    return t->chunk_fault_.empty() ? len : 0;
  }

  // Hands content bytes to the waiting reader, the rest to the read-ahead.
  void deliver(std::string_view data) {
    size_t taken = 0;
    if (direct_n_ < direct_.size()) {
      taken = std::min(data.size(), direct_.size() - direct_n_);
      std::memcpy(direct_.data() + direct_n_, data.data(), taken);
      direct_n_ += taken;
    }
    buf_.append(data.data() + taken, data.size() - taken);
  }

  // At the end of the header section: a chunked body is taken apart here.
  void startBody() {
    if (method_ == "HEAD" || status_ == 204 || status_ == 304) return;
    auto codings = listValues(header_.Values("Transfer-Encoding"));
    if (!codings.empty() && EqualFoldASCII(codings.back(), "chunked")) chunks_.emplace();
  }

  // Why a finished transfer's body cannot be trusted ("" when it can).
  std::string bodyFault() const {
    if (!chunk_fault_.empty()) return chunk_fault_;
    if (headers_too_large_) return "the answer's trailer fields are too large";
    if (chunks_ && result_ == CURLE_OK && !chunks_->Done()) {
      return "the answer's chunks end before the last one";
    }
    return {};
  }

  static size_t onRead(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = std::min(size * n, t->body_.size() - t->upload_off_);
    std::memcpy(data, t->body_.data() + t->upload_off_, len);
    t->upload_off_ += len;
    return len;
  }

  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body_.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->upload_off_ = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  Error fromCurl(CURLcode code) const {
    std::string reason = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(code);
    return unreachable(method_, url_.host, causeOf(code), reason);
  }

  curl_off_t info(CURLINFO what) const {
    curl_off_t v = 0;
    curl_easy_getinfo(slot_->easy, what, &v);
    return v;
  }

  // Body bytes that have left this machine: handed to the socket, less what
  // its send queue still holds (the request head may sit there too, so this
  // never overstates).
  curl_off_t bodyGone() const {
    return std::max<curl_off_t>(0, info(CURLINFO_SIZE_UPLOAD_T) - slot_->queued());
  }

  // Drives the transfer once: moves what the sockets have, then waits a
  // little for more. Fails on the context's end or one of the phase limits.
  Result<void> step() {
    if (auto live = checkContext(); !live) return live;
    size_t had = buf_.size() + direct_n_;
    bool headed = headers_done_;
    int running = 0;
    curl_multi_perform(slot_->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || buf_.size() + direct_n_ != had || headers_done_ != headed || paused_) {
      return Ok();
    }
    if (auto live = checkContext(); !live) return live;
    auto now = Steady::now();
    std::optional<Steady::time_point> next = ctx_.Deadline();
    auto consider = [&](Steady::time_point t) {
      if (!next || t < *next) next = t;
    };
    // The header limit runs until the final answer's header block is whole:
    // a status line, an interim 1xx answer or a header line now and then
    // must not hold the request open for ever.
    if (!headers_done_) {
      if (info(CURLINFO_PRETRANSFER_TIME_T) == 0) {
        if (!connected_ && slot_->anyConnected()) connected_ = now;
        if (!connected_) {
          auto limit = start_ + options_.connect_timeout;
          if (now >= limit) return timedOut("the connection was not made in time");
          consider(limit);
        } else {
          auto limit = *connected_ + options_.tls_handshake_timeout;
          if (now >= limit) return timedOut("the TLS handshake did not finish in time");
          consider(limit);
        }
      } else if (auto gone = bodyGone(); gone < std::ssize(body_)) {
        // The header limit starts once the body has all left this machine: a
        // server that stops reading it would hold the request for ever. A
        // body that keeps going out, however slowly, may take its time; what
        // still sits in the socket's send queue has not gone out, or a slow
        // reader would look like a stopped one once the queue is full.
        if (!took_at_ || gone != took_) {
          took_ = gone;
          took_at_ = now;
        }
        auto limit = *took_at_ + options_.header_timeout;
        if (now >= limit) return timedOut("the server stopped reading the request body");
        consider(limit);
      } else {
        if (!waiting_since_) waiting_since_ = now;
        auto limit = *waiting_since_ + options_.header_timeout;
        if (now >= limit) return timedOut("no answer headers in time");
        consider(limit);
      }
    }
    int wait = 1000;
    if (next) {
      auto left_ms = std::chrono::ceil<milliseconds>(*next - now).count();
      wait = static_cast<int>(std::clamp<long long>(left_ms, 0, 1000));
    }
    curl_multi_poll(slot_->multi, nullptr, 0, wait, nullptr);
    return Ok();
  }

  // Once the context has ended the transfer fails for good, and it leaves
  // the library at once: an answer cut off mid-way closes its connection
  // rather than keep it for the next request.
  Result<void> checkContext() {
    if (!ctx_.Done()) return Ok();
    failed_ = Errorf("http: %s %s: %w", method_, url_.host, ctx_.Err().value_or(ErrCanceled));
    if (added_) {
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      added_ = false;
    }
    return Fail(*failed_);
  }

  Result<void> timedOut(const char* why) {
    failed_ = unreachable(method_, url_.host, Unreachable::Cause::Timeout, why);
    return Fail(*failed_);
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  std::shared_ptr<const ClientOptions> keep_options_;
  const ClientOptions& options_;
  Context ctx_;
  std::string method_;
  urlParts url_;
  std::string body_;
  size_t upload_off_ = 0;
  std::string proxy_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool added_ = false;
  std::optional<std::stop_callback<std::function<void()>>> wake_;

  Steady::time_point start_;
  std::optional<Steady::time_point> connected_;  // when the TCP connection was seen up
  std::optional<Steady::time_point> waiting_since_;
  curl_off_t took_ = 0;                        // body bytes gone out when last looked
  std::optional<Steady::time_point> took_at_;  // when that count last grew
  bool headers_done_ = false;
  size_t header_bytes_ = 0;
  bool headers_too_large_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failed_;

  std::optional<chunkDecoder> chunks_;  // set for a chunked body
  std::string chunk_fault_;             // why its chunks were refused

  std::string& buf_;  // read ahead of the reader, from off_ on (the slot's buffer)
  size_t off_ = 0;
  bool paused_ = false;
  std::span<char> direct_;  // the waiting reader's buffer, filled first
  size_t direct_n_ = 0;
};

bool SameOrigin(std::string_view from, std::string_view to) {
  auto a = parseURL(from);
  auto b = parseURL(to);
  return a && b && lowerASCII(a->key) == lowerASCII(b->key);
}

}  // namespace detail

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Result<size_t> Response::Read(std::span<char> buf) {
  if (!transfer_) return 0;
  auto n = transfer_->Read(buf);
  // At the end the connection goes back at once, not when the answer is dropped.
  if (n && *n == 0 && !buf.empty()) transfer_.reset();
  return n;
}

void Response::Close() {
  transfer_.reset();
}

Client::Client(ClientOptions options) {
  globalInit();
  pool_ = std::make_shared<detail::Pool>(options.idle_timeout);
  options_ = std::make_shared<const ClientOptions>(std::move(options));
}

Client Client::WithHeaderTimeout(std::chrono::milliseconds timeout) const {
  ClientOptions o = *options_;
  o.header_timeout = timeout;
  return Client(pool_, std::make_shared<const ClientOptions>(std::move(o)));
}

void Client::CloseIdleConnections() const {
  pool_->CloseIdle();
}

Result<Response> Client::Get(const Context& ctx, std::string url) const {
  OutgoingRequest req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

Result<Response> Client::once(const Context& ctx, const OutgoingRequest& req,
                              std::string body) const {
  if (!IsToken(req.method)) return Fail(Errorf("http: invalid method %q", req.method));
  auto url = parseURL(req.url);
  if (!url) return Fail(url.error());
  if (auto err = ctx.Check(); !err) {
    return Fail(Errorf("http: %s %s: %w", req.method, url->host, err.error()));
  }
  auto slot = pool_->Acquire(url->key);
  if (!slot) return Fail("http: out of memory");
  auto t = std::make_unique<detail::Transfer>(pool_, std::move(slot), options_, ctx, req, *url,
                                              std::move(body));
  if (auto s = t->Start(req); !s) return Fail(s.error());
  if (auto s = t->AwaitHeaders(); !s) return Fail(s.error());
  auto length = framedLength(t->header_);
  if (!length) {
    return Fail(unreachable(req.method, url->host, Unreachable::Cause::Broken, length.error()));
  }
  Response r;
  r.status_ = t->status_;
  r.header_ = std::move(t->header_);
  // These never carry a body, whatever length they name (a 304's is that of
  // the content it stands for): the library reads none.
  const bool bodiless = t->status_ == 204 || t->status_ == 304;
  r.content_length_ = bodiless ? 0 : *length;
  r.url_ = t->url();
  r.transfer_ = std::move(t);
  return r;
}

Result<Response> Client::Do(const Context& ctx, OutgoingRequest req) const {
  if (auto ok = checkCallerHeaders(req.header); !ok) return Fail(ok.error());
  bool follows = req.method == "GET" || req.method == "HEAD";
  for (int hop = 0;; ++hop) {
    // A request that follows no redirect is sent once, so its body moves on
    // to the transfer rather than be copied: an upload is held in memory once.
    auto resp = once(ctx, req, follows ? req.body : std::move(req.body));
    if (!resp) return resp;
    int s = resp->Status();
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = resp->Header().Get("Location");
    if (!follows || !redirect || location.empty()) return resp;
    auto here = parseURL(resp->URL());
    if (hop >= options_->max_redirects) {
      std::string host = here ? here->host : std::string();
      return Fail(Errorf("http: %s %s: %w", req.method, host, ErrTooManyRedirects));
    }
    auto next = parseURL(location, resp->URL());
    if (!next) return resp;
    // A redirect's body is not waited for: when it is not all in already,
    // its connection is dropped rather than let a slow body hold the request.
    if (resp->transfer_) (void)resp->transfer_->Settle();
    resp->Close();
    if (!detail::SameOrigin(resp->URL(), next->url)) {
      // Credentials are for the host they were given to.
      for (const char* h : {"Authorization", "Cookie", "Cookie2", "Www-Authenticate"}) {
        req.header.Del(h);
      }
    }
    req.url = next->url;
  }
}

}  // namespace velkora::http
