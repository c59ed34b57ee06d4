// Video downloads: a video is planned from its description and playlists,
// checked against the free space, and kept in sealed files under its own
// folder, one video at a time, resuming where an earlier attempt stopped.
#include "proxy/video.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include "base/format.h"
#include "fetch/getter.h"
#include "http/client.h"
#include "http/uri.h"
#include "json/json.h"
#include "logging/logger.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "seal/key.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {

namespace fs = std::filesystem;

namespace {

// How long stop() waits for a cancelled task to end. The wait is bounded, so a transfer that is
// slow to notice its cancelled context holds its caller for at most this long, per video.
constexpr std::chrono::seconds kStopWait{5};

// A string shorter than the prefix needs no check of its own: substr clamps the length, and the
// comparison then fails.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(kSpace);
  return s.substr(a, b - a + 1);
}

// The playlist's lines, each trimmed; a line that is too long refuses it.
Result<std::vector<std::string_view>> playlistLines(std::string_view text) {
  // The views point into `text`, so the caller must keep that text alive for as long as it uses
  // the lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the rest as the last line. A closing newline
    // adds no empty line: "a\nb\n" gives "a" and "b".
    std::string_view line = text.substr(0, nl);
    // Measured before trimming, so padding counts towards the limit.
    if (line.size() > kMaxPlaylistLine) return Fail(playlistRefused("a line over 64 KiB"));
    lines.push_back(trimSpace(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Reads a whole string as a base-10 number: "360" gives 360, while "", "360p", "+5" and a value
// beyond 64 bits give nothing. A leading minus is accepted, so callers can get a negative number.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it can't use, so the end has to be compared as
  // well as the error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decoding error that names the member.
Error memberError(std::string_view key, const Error& err) {
  return Error::Wrapping(Sprintf("json: %s: %s", key, err.Text()), {err});
}

// Treats a null member like an absent one, so that both leave the caller's default in place.
const json::Json* present(const json::Json& object, std::string_view key) {
  const json::Json* v = json::Find(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Leaves `out` untouched when the member is absent or null. Only a value that ReadString rejects
// is an error.
Result<void> readText(const json::Json& object, std::string_view key, std::string& out) {
  const json::Json* v = present(object, key);
  if (v == nullptr) return Ok();
  auto s = json::ReadString(*v);
  if (!s) return Fail(memberError(key, s.error()));
  out = *s;
  return Ok();
}

// The context is asked as well as the error, because a transfer cut short by a cancel may come
// back with some other error.
bool isCancel(const Context& ctx, const Error& err) {
  return ctx.Done() || err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded);
}

// A StatusError written with the address's token taken out.
std::optional<Error> tokenlessStatus(const Error& err) {
  // Gives nothing for an error that isn't a StatusError, which callers use to tell "the server
  // answered" from the other failures.
  const auto* se = err.As<fetch::StatusError>();
  if (se == nullptr) return std::nullopt;
  return fetch::StatusError{tokenless(se->URL), se->Status}.AsError();
}

// Frees the handle on every way out of resolve(), which returns early on each curl error.
struct curlURL {
  CURLU* h = curl_url();
  ~curlURL() { curl_url_cleanup(h); }
};

}  // namespace

// ---- Reading the platform's description and playlists.

Error playlistRefused(std::string_view why) {
  return Error(Sprintf("this video's playlist cannot be kept (%s)", why));
}

// Fails on the first member of the wrong kind and names it in the error. Absent and null members
// keep the defaults of apiVideo, so an empty object decodes to a video with ID 0 and no address;
// planVideo refuses the empty address.
Result<apiVideo> decodeVideo(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(Sprintf("json: cannot read %s as a video", json::KindOf(*doc)));
  }
  apiVideo v;
  if (const json::Json* id = present(*doc, "id")) {
    auto n = json::ReadInt64(*id);
    if (!n) return Fail(memberError("id", n.error()));
    v.ID = *n;
  }
  if (auto r = readText(*doc, "title", v.Title); !r) return Fail(r.error());
  if (const json::Json* s = present(*doc, "duration_seconds")) {
    auto n = json::ReadInt<int>(*s);
    if (!n) return Fail(memberError("duration_seconds", n.error()));
    v.Seconds = *n;
  }
  if (auto r = readText(*doc, "hls_url", v.HLSURL); !r) return Fail(r.error());
  if (const json::Json* tracks = present(*doc, "caption_tracks")) {
    if (!tracks->is_array()) {
      return Fail(
          Sprintf("json: caption_tracks: cannot read %s as an array", json::KindOf(*tracks)));
    }
    for (const json::Json& t : *tracks) {
      if (t.is_null()) {
        // A null entry becomes a track with empty language and address, and does not fail the
        // whole description.
        v.CaptionTracks.emplace_back();
        continue;
      }
      if (!t.is_object()) {
        return Fail(Sprintf("json: caption_tracks: cannot read %s as a track", json::KindOf(t)));
      }
      captionTrack track;
      if (auto r = readText(t, "language", track.Language); !r) return Fail(r.error());
      if (auto r = readText(t, "url", track.URL); !r) return Fail(r.error());
      v.CaptionTracks.push_back(std::move(track));
    }
  }
  return v;
}

// Pairs each stream line with the next line that is neither empty nor a "#" line. `pending` holds
// the attributes in between, so other tags may stand between the two.
Result<std::vector<variant>> parseMaster(std::string_view text) {
  auto lines = playlistLines(text);
  if (!lines) return Fail(lines.error());
  // The attributes carried into the kept master playlist. Others are dropped, such as those naming
  // an audio or subtitle group, because the kept master has one stream line and defines no groups.
  static const std::set<std::string, std::less<>> kept = {"CODECS", "BANDWIDTH", "FRAME-RATE",
                                                          "RESOLUTION", "AVERAGE-BANDWIDTH"};
  std::vector<variant> out;
  std::optional<variant> pending;
  for (std::string_view line : *lines) {
    constexpr std::string_view kStream = "#EXT-X-STREAM-INF:";
    if (startsWith(line, kStream)) {
      variant v;
      re2::StringPiece rest(line.data() + kStream.size(), line.size() - kStream.size());
      std::string name, value;
      std::vector<std::string> attrs;
      while (RE2::FindAndConsume(&rest, hlsAttribute, &name, &value)) {
        if (name == "RESOLUTION") {
          // "640x360" gives 360. A missing 'x', trailing text or a number too large for an int
          // gives 0.
          const std::size_t x = value.find('x');
          auto h = x == std::string::npos ? std::nullopt : decimal(value.substr(x + 1));
          v.Height = h && std::in_range<int>(*h) ? static_cast<int>(*h) : 0;
        } else if (name == "BANDWIDTH") {
          v.Bandwidth = decimal(value).value_or(0);
        } else if (name == "AVERAGE-BANDWIDTH") {
          v.Average = decimal(value).value_or(0);
        }
        if (kept.contains(name)) attrs.push_back(name + "=" + value);
      }
      // Joined in the order of the source line, to be placed after "#EXT-X-STREAM-INF:" in the
      // kept master playlist.
      for (std::size_t i = 0; i < attrs.size(); ++i) {
        if (i > 0) v.Attrs += ",";
        v.Attrs += attrs[i];
      }
      // A second stream line before any address replaces the first, which is then lost.
      pending = std::move(v);
      continue;
    }
    if (!line.empty() && line.front() != '#') {
      // An address that no stream line announced is not a rendition.
      if (!pending) continue;
      pending->URI = std::string(line);
      out.push_back(std::move(*pending));
      pending.reset();
    }
  }
  return out;
}

std::optional<variant> pick(const std::vector<variant>& variants) {
  std::optional<variant> chosen;
  for (const variant& v : variants) {
    if (!chosen) {
      chosen = v;
      continue;
    }
    const int c = chosen->Height;
    const int h = v.Height;
    // The three cases: a size that fits replaces one that doesn't; among sizes that fit the taller
    // wins; among those that don't the shorter wins. Heights 720, 240, 360, 480 go 720, then 240,
    // then 360, and 480 changes nothing. The strict comparisons keep the earlier of two equals. An
    // unknown height is 0 and so counts as fitting: it is taken over 720.
    if ((h <= 360 && c > 360) || (h <= 360 && c <= 360 && h > c) || (h > 360 && c > 360 && h < c)) {
      chosen = v;
    }
  }
  return chosen;
}

// Reduces a reference to its last path element: "media/seg1.ts" becomes "seg1.ts". parseMedia
// writes this name into the kept playlist and downloadVideo calls here again for the file on disk,
// so the same reference must give the same name both times.
Result<std::string> segmentFile(std::string_view ref) {
  const Error refused(Sprintf("the playlist names %q", ref));
  // Looked for in the raw reference here and once more in the decoded name below, since "%2e%2e"
  // shows its dots only after unescaping.
  if (ref.find("..") != std::string_view::npos) return Fail(refused);
  auto u = http::ParseURI(ref);
  // A reference with a scheme or a host of its own ("//host/x.ts") leaves
  // the playlist's place as surely as one with a scheme.
  if (!u || u->IsAbsolute() || u->authority || u->query) return Fail(refused);
  // Unescaped before the path is split, so an encoded slash also separates: "a%2Fb.ts" gives
  // "b.ts".
  auto path = http::PathUnescape(u->path);
  if (!path) return Fail(refused);
  // The last element of the path: "." for an empty one.
  std::string_view p = *path;
  std::string name;
  if (p.empty()) {
    name = ".";
  } else {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const std::size_t slash = p.rfind('/');
    name = std::string(slash == std::string_view::npos || p == "/" ? p : p.substr(slash + 1));
  }
  // Names the video's folder already gives another meaning: the folder
  // itself, the captions, the playlists, a download under way and its resume
  // record, and the temporary files of a sealed write.
  const bool reserved = name == "." || name.find("..") != std::string::npos || name == "captions" ||
                        name == "index.m3u8" || name == "master.m3u8" || endsWith(name, ".part") ||
                        endsWith(name, ".json") || (name.front() == '.' && endsWith(name, ".tmp"));
  if (reserved || !Whole(segmentName, name)) return Fail(refused);
  return name;
}

// Works line by line, building the rewritten text while collecting the references and summing the
// durations. Tags it does not handle are copied as they are, apart from the trimmed space around
// them. One refused line refuses the whole playlist, since a partly kept one could not play.
Result<mediaPlaylist> parseMedia(std::string_view text) {
  auto lines = playlistLines(text);
  if (!lines) return Fail(lines.error());
  static const re2::RE2 mapURI(R"re(URI="([^"]+)")re");
  mediaPlaylist out;
  std::set<std::string, std::less<>> names;
  auto name = [&](std::string_view ref) -> Result<std::string> {
    auto n = segmentFile(ref);
    if (!n) return Fail(n.error());
    // Two references must not share a file: "a/1.ts" and "b/1.ts" both reduce to "1.ts", and the
    // second would be skipped as already downloaded. A reference that is simply repeated is
    // refused too.
    if (!names.insert(*n).second) return Fail(Sprintf("the playlist names %q", ref));
    out.refs.emplace_back(ref);
    return *n;
  };
  for (std::string_view line : *lines) {
    // Refused because files are kept whole and the key of encrypted segments isn't fetched. A key
    // line with METHOD=NONE announces no encryption and is copied. The error names the tag up to
    // its colon, for example "#EXT-X-KEY".
    if ((startsWith(line, "#EXT-X-KEY:") && line.find("METHOD=NONE") == std::string_view::npos) ||
        startsWith(line, "#EXT-X-BYTERANGE")) {
      return Fail(playlistRefused(line.substr(0, line.find(':'))));
    }
    if (startsWith(line, "#EXT-X-MAP:")) {
      re2::StringPiece whole;
      re2::StringPiece ref;
      // Two matches because two things are needed: `whole`, the full URI="..." with its place in
      // the line, and `ref`, the address between the quotes.
      if (!mapURI.Match(line, 0, line.size(), RE2::UNANCHORED, &whole, 1) ||
          !RE2::PartialMatch(whole, mapURI, &ref)) {
        return Fail("the playlist's map has no address");
      }
      auto n = name(std::string_view(ref.data(), ref.size()));
      if (!n) return Fail(n.error());
      // `whole` points into `line`, so the pointer difference is an offset. For a line starting
      // #EXT-X-MAP:URI="a/init.mp4" it is 11, and the address becomes "init.mp4" while the
      // attributes on either side stay.
      const std::size_t at = static_cast<std::size_t>(whole.data() - line.data());
      out.text += std::string(line.substr(0, at)) + "URI=\"" + *n + "\"" +
                  std::string(line.substr(at + whole.size())) + "\n";
      continue;
    }
    if (startsWith(line, "#EXTINF:")) {
      std::string_view d = line.substr(8);
      // The duration ends at the comma before the title: "#EXTINF:9.6,intro" adds 9.6. Without a
      // comma the whole rest is read.
      d = d.substr(0, d.find(','));
      double secs = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), secs);
      // An unreadable or infinite duration adds nothing to the sum, but its line is still kept. It
      // only makes the estimate smaller.
      if (ec == std::errc() && end == d.data() + d.size() && std::isfinite(secs)) {
        out.seconds += secs;
      }
      out.text += std::string(line) + "\n";
      continue;
    }
    if (!line.empty() && line.front() != '#') {
      auto n = name(line);
      if (!n) return Fail(n.error());
      out.text += *n + "\n";
      continue;
    }
    out.text += std::string(line) + "\n";
  }
  if (out.refs.empty()) return Fail("the playlist names no segments");
  return out;
}

// Bits per second times 0.125 times seconds: 800000 over 600 seconds gives 60,000,000 bytes. The
// average rate is preferred when the playlist has one, since BANDWIDTH is the peak.
std::int64_t plan::Estimate() const {
  const std::int64_t bw = variant.Average != 0 ? variant.Average : variant.Bandwidth;
  // A NaN fails the comparison with 0 and so gives 0, as negative infinity does.
  const double bytes = static_cast<double>(bw) * 0.125 * media.seconds;
  // Out of the range of a size: the playlist's numbers are not to be trusted.
  if (!std::isfinite(bytes)) return bytes > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  // 9.2e18 lies just under the largest 64-bit value, about 9.223e18. Converting a double outside
  // that range would be undefined behaviour, so both ends are clamped first.
  if (bytes >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (bytes <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(bytes);
}

Result<std::string> resolve(std::string_view base, std::string_view ref) {
  curlURL u;
  if (u.h == nullptr) return Fail("resolve: out of memory");
  // curl needs a terminated string, which a string_view doesn't promise. The same goes for `r`
  // below.
  const std::string b(base);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, b.c_str(), 0); rc != CURLUE_OK) {
    return Fail(
        Sprintf("the address %q does not parse: %s", tokenless(base), curl_url_strerror(rc)));
  }
  const std::string r(ref);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, r.c_str(), 0); rc != CURLUE_OK) {
    return Fail(
        Sprintf("the address %q does not parse: %s", tokenless(ref), curl_url_strerror(rc)));
  }
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.h, CURLUPART_URL, &out, 0); rc != CURLUE_OK || !out) {
    return Fail(Sprintf("the address %q does not resolve", tokenless(ref)));
  }
  // Copied before the free, because the text belongs to curl.
  std::string s(out);
  curl_free(out);
  return s;
}

// Also serves as the Getter's Identity in downloadVideo, so two addresses that differ only in
// their token look the same there.
std::string tokenless(std::string_view address) {
  std::string s(address);
  RE2::GlobalReplace(&s, videoToken, "/v/-/");
  return s;
}

Result<std::int64_t> freeSpace(const std::string& folder) {
  // The word struct is needed, because the function statvfs has the same name and hides the type.
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    return Fail(Errorf("free space of %s: %s", folder, std::generic_category().message(errno)));
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The widening
  // comes before the product so that it can't overflow a narrower type.
  const unsigned long long bytes =
      static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_frsize);
  return static_cast<std::int64_t>(
      std::min<unsigned long long>(bytes, std::numeric_limits<std::int64_t>::max()));
}

std::string videoName(std::int64_t id, std::string_view file) {
  return std::to_string(id) + "/" + std::string(file);
}

// ---- Jobs.

json::Json VideoJobJSON(const VideoJob& job) {
  json::Json out = json::Json::object();
  out["state"] = job.State;
  out["have"] = job.Have;
  out["total"] = job.Total;
  if (!job.Error.empty()) out["error"] = job.Error;
  return out;
}

// On success the caller holds the turn and must call Release(). On failure it holds nothing and
// must not.
Result<void> turn::Take(const Context& ctx) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_++;
  queue_.push_back(ticket);
  // Both parts are needed: `busy_` keeps transfers apart, and the front ticket keeps the order.
  // front() is valid because this waiter's own ticket stays queued until it leaves.
  const auto mine = [&] { return !busy_ && queue_.front() == ticket; };
  const std::stop_token token = ctx.Token();
  if (auto deadline = ctx.Deadline()) {
    cv_.wait_until(lock, token, *deadline, mine);
  } else {
    cv_.wait(lock, token, mine);
  }
  // Tested again since the wait can also end by stop or deadline. A waiter whose turn came just as
  // its context ended gives it up too.
  if (!mine() || ctx.Done()) {
    queue_.remove(ticket);
    // The ticket removed may have been the front one. Without this wake-up the next waiter would
    // sleep on beside a free turn.
    cv_.notify_all();
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(ErrCanceled);
  }
  queue_.pop_front();
  busy_ = true;
  return Ok();
}

void turn::Release() {
  {
    std::scoped_lock lock(mu_);
    busy_ = false;
  }
  // All are woken, not one, because a single wake-up could reach a waiter that isn't at the front,
  // which would go back to sleep.
  cv_.notify_all();
}

videoJobs::~videoJobs() {
  close();
}

// The order matters: `closed_` is set first, so that no start can slip in after stopAll(). The
// threads are then moved out and joined without a lock held, because the tasks take mu_ on their
// way out. Must not be called from a task, which would join itself. A second call, as from the
// destructor, finds nothing to join.
void videoJobs::close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  stopAll();
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::map<std::string, VideoJob> videoJobs::snapshot() {
  std::scoped_lock lock(mu_);
  std::map<std::string, VideoJob> out;
  for (const auto& [id, job] : byID_) out.emplace(std::to_string(id), job);
  return out;
}

// `self` tells this start from a later one of the same video, so a task that outlives its stop
// can't write into its successor's job. `change` runs under mu_ and must not call back into this
// class.
bool videoJobs::update(std::int64_t id, const running* self,
                       const std::function<void(VideoJob&)>& change) {
  std::scoped_lock lock(mu_);
  auto r = run_.find(id);
  auto j = byID_.find(id);
  if (r == run_.end() || r->second.get() != self || j == byID_.end()) return false;
  change(j->second);
  return true;
}

bool videoJobs::start(std::int64_t id, logging::Logger* log,
                      std::function<void(const Context&, const std::shared_ptr<running>&)> task) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto promise = std::make_shared<std::promise<void>>();
  // The future is shared because the record can be held by several parties, each of which may wait
  // on it.
  auto rec = std::make_shared<running>(running{cancel, promise->get_future().share()});
  // Held from the check to the thread's start, so that a close either sees
  // this start (stops and joins it) or comes first and this start is refused.
  std::scoped_lock threadsLock(threadsMu_);
  {
    std::scoped_lock lock(mu_);
    if (closed_ || run_.contains(id)) return false;
    run_[id] = rec;
    // Replaces what an earlier attempt left, such as a "failed" job, which stays listed after its
    // start has ended.
    byID_[id] = VideoJob{.State = "waiting", .Have = 0, .Total = 0, .Error = ""};
  }
  threads_.emplace_back([this, id, log, task = std::move(task), ctx, rec, promise] {
    if (auto threw = logging::RunCaught(log ? *log : *logging::Discard(), "video download",
                                        [&] { task(ctx, rec); })) {
      // Has no effect if the task had already finished or was stopped, since its start is then no
      // longer the current one.
      finish(id, rec.get(), [&](VideoJob& j) {
        j.State = "failed";
        j.Error = threw->Text();
        return true;
      });
    }
    rec->cancel();
    // Comes last, so that whoever waits on `done` knows the task has made its final change to the
    // jobs.
    promise->set_value();
  });
  return true;
}

void videoJobs::finish(std::int64_t id, const running* self,
                       const std::function<bool(VideoJob&)>& outcome) {
  std::scoped_lock lock(mu_);
  auto r = run_.find(id);
  if (r == run_.end() || r->second.get() != self) return;
  // Dropping the start while the job stays is what lets a failed video remain listed and still be
  // started again.
  run_.erase(r);
  auto j = byID_.find(id);
  if (j == byID_.end()) return;
  if (!outcome(j->second)) byID_.erase(j);
}

// Forgets the start and its job before cancelling, so that whatever the task still reports through
// update() or finish() is ignored. The wait happens without the lock, which the ending task itself
// needs. When it runs out, the task may still be running; close() joins it.
void videoJobs::stop(std::int64_t id) {
  std::shared_ptr<running> rec;
  {
    std::scoped_lock lock(mu_);
    if (auto r = run_.find(id); r != run_.end()) {
      rec = r->second;
      run_.erase(r);
    }
    byID_.erase(id);
  }
  if (!rec) return;
  rec->cancel();
  (void)rec->done.wait_for(kStopWait);
}

void videoJobs::stopAll() {
  // The ids are copied first because stop() locks mu_ itself and erases from `run_`.
  std::vector<std::int64_t> ids;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [id, _] : run_) ids.push_back(id);
  }
  for (std::int64_t id : ids) stop(id);
  std::scoped_lock lock(mu_);
  // Failed jobs have no start left, so the loop above does not reach them.
  byID_.clear();
}

// ---- The proxy's side.

std::string Proxy::videoDir(std::int64_t id) const {
  return VideoDir + "/" + std::to_string(id);
}

bool Proxy::StartVideo(std::int64_t id, const Context& by) {
  // The video belongs to the sign-in that asked for it, named now: a sign-in
  // that ends before the task begins ends the task too, and the one that
  // comes next never takes it over.
  std::optional<underSignIn> asked = signedRequest(Context::Background());
  if (!asked) return false;  // never so: a new context holds no kept rows
  // Asked for with nobody signed in, or by a sign-in that has ended since:
  // nothing starts and no job is listed.
  const sentUnder* named = by.Value<sentUnder>();
  if (!forPerson(asked->ctx) ||
      (named != nullptr && named->signIn != asked->ctx.Value<sentUnder>()->signIn)) {
    asked->end();
    return false;
  }
  auto task = [this, id, asked = *asked](const Context& job, const std::shared_ptr<running>& self) {
    // Under the start's context and the sign-in named at the ask, ending with
    // either.
    auto [ctx, end] = job.WithValue(*asked.ctx.Value<sentUnder>())
                          .WithValue(*asked.ctx.Value<store::KeptFor>())
                          .WithCancel(asked.ctx.Token());
    struct ending {
      const Context::Cancel& end;
      const Context::Cancel& asked;
      ~ending() {
        end();
        asked();
      }
    } endAtReturn{end, asked.end};
    // Nothing is kept for a sign-in that has gone since the video was asked for.
    Result<void> done = Fail(Error(std::string(kNotSignedInText)));
    if (forPerson(ctx)) done = videos.one.Take(ctx);
    if (done) {
      // Given back however the download ends, so that the next one can begin.
      struct giveBack {
        turn& one;
        ~giveBack() { one.Release(); }
      } held{videos.one};
      videos.update(id, self.get(), [](VideoJob& j) { j.State = "working"; });
      done = downloadVideo(ctx, id, self.get());
    }
    const bool stopped = ctx.Done();
    // A finished download returns false and its job disappears; a failed one stays with its text.
    // A stopped one is neither: its job is left as it was if the start is still current, and after
    // videos.stop() there is nothing left to change. Stopping is also not logged as a failure.
    videos.finish(id, self.get(), [&](VideoJob& j) {
      if (stopped) return true;
      if (done) return false;
      j.State = "failed";
      j.Error = done.error().Text();
      return true;
    });
    if (!done && !stopped) log().Warn("video download", {{"video", id}, {"err", done.error()}});
  };
  // Started already: the sign-in named here is not needed.
  if (!videos.start(id, &log(), std::move(task))) asked->end();
  return true;
}

// The task is stopped first, so that it doesn't go on writing into the folder being removed. The
// stored record goes last: if the folder can't be removed, the record remains and the removal can
// be tried again.
Result<void> Proxy::RemoveVideo(const Context& ctx, std::int64_t id) {
  videos.stop(id);
  if (!VideoDir.empty()) {
    std::error_code ec;
    fs::remove_all(videoDir(id), ec);
    if (ec) return Fail(Errorf("remove %s: %s", videoDir(id), ec.message()));
  }
  return Store->RemoveVideo(ctx, id);
}

void Proxy::forgetVideos() {
  videos.stopAll();
  if (VideoDir.empty()) return;
  std::error_code ec;
  fs::remove_all(VideoDir, ec);
}

bool Proxy::onBase(std::string_view address) {
  if (!Base) return false;
  auto base = http::ParseURI(Base());
  auto at = http::ParseURI(address);
  if (!base || !at || !base->authority || !at->authority) return false;
  return base->scheme == at->scheme && http::EqualFoldASCII(base->HostPort(), at->HostPort());
}

// An HTTP status comes first, since an answer shows the line works. Cancelling is tested before
// unreachability, so that a stopped download doesn't mark the app as offline.
Error Proxy::mediaErr(const Context& ctx, const Error& err, std::string_view address) {
  if (auto status = tokenlessStatus(err)) return *status;
  if (isCancel(ctx, err)) return errYoureOffline;
  if (!err.Is(http::ErrUnreachable)) return err;
  // A file host of its own that cannot be reached says nothing of the line.
  if (onBase(address)) Online->Set(false);
  return errYoureOffline;
}

Result<std::string> Proxy::get(const Context& ctx, const std::string& address) {
  auto resp = Client->Get(ctx, address);
  if (!resp) return Fail(resp.error());
  struct closer {
    http::Response& r;
    ~closer() { r.Close(); }
  } close{*resp};
  if (resp->Status() != 200) return Fail(fetch::StatusError{address, resp->Status()}.AsError());
  // One byte over the limit is asked for, which tells a playlist of exactly kMaxPlaylist bytes,
  // accepted, from a longer one.
  auto body = resp->ReadAtMost(kMaxPlaylist + 1);
  if (!body) return Fail(body.error());
  if (body->size() > kMaxPlaylist) return Fail(playlistRefused("too large"));
  return std::move(*body);
}

Result<apiVideo> Proxy::videoInfo(const Context& ctx, std::int64_t id) {
  auto body = call(ctx, "GET", "/api/v1/videos/" + std::to_string(id));
  if (!body) return Fail(body.error());
  return decodeVideo(*body);
}

// Goes from description to master playlist to chosen rendition to media playlist. Keeps nothing on
// disk, so downloadVideo can run it again in mid-download to get fresh addresses.
Result<plan> Proxy::planVideo(const Context& ctx, std::int64_t id) {
  auto info = videoInfo(ctx, id);
  if (!info) return Fail(info.error());
  if (info->HLSURL.empty() || startsWith(info->HLSURL, "/_desktop/video/")) {
    return Fail("This video can't be downloaded yet.");
  }
  auto master = get(ctx, info->HLSURL);
  if (!master) return Fail(mediaErr(ctx, master.error(), info->HLSURL));
  auto variants = parseMaster(*master);
  if (!variants) return Fail(variants.error());
  auto chosen = pick(*variants);
  if (!chosen) return Fail("This video has no size to keep.");
  auto mediaURL = resolve(info->HLSURL, chosen->URI);
  if (!mediaURL) return Fail(mediaURL.error());
  auto text = get(ctx, *mediaURL);
  if (!text) return Fail(mediaErr(ctx, text.error(), *mediaURL));
  auto media = parseMedia(*text);
  if (!media) return Fail(media.error());
  return plan{.video = std::move(*info),
              .variant = std::move(*chosen),
              .mediaURL = std::move(*mediaURL),
              .media = std::move(*media)};
}

// The record is stored with Done false before the first transfer and with Done true after the last
// file is written. An attempt that breaks off in between leaves its finished files for the next
// one to skip.
Result<void> Proxy::downloadVideo(const Context& ctx, std::int64_t id, const running* self) {
  if (VideoDir.empty()) return Fail("there is no folder for kept videos");
  if (auto s = videosSealed(ctx); !s) return Fail(s.error());
  auto key = Store->DataKey(ctx);
  if (!key) return Fail(key.error());
  auto planned = planVideo(ctx, id);
  if (!planned) return Fail(planned.error());
  plan p = std::move(*planned);

  const std::string dir = videoDir(id);
  // Parents come before children, as mkdir makes one level. An existing folder is accepted, which
  // is what a resumed download finds. They are made before the space check because statvfs needs a
  // path that exists.
  for (const std::string& d : {VideoDir, dir, dir + "/captions"}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("make %s: %s", d, std::generic_category().message(errno)));
    }
  }

  const std::int64_t present = dirSize(dir);
  // Never less than what is already there, so the remaining need below can't go negative when the
  // estimate is too low.
  const std::int64_t expected = std::max(p.Estimate(), present);
  // Only the missing part counts. With 60 MB expected and 20 MB present, 40 MB must fit and still
  // leave kSpareSpace free. If the free space can't be read, the download goes ahead.
  if (auto free = videos.freeSpace(dir); free && *free - (expected - present) < kSpareSpace) {
    return Fail("Not enough space on this computer.");
  }

  std::vector<std::string> captions;
  for (const captionTrack& t : p.video.CaptionTracks) {
    if (Whole(captionLanguage, t.Language)) captions.push_back(t.Language);
  }
  store::Video record{.ID = id,
                      .Title = p.video.Title,
                      .Height = p.variant.Height,
                      .Bytes = present,
                      .Seconds = p.video.Seconds,
                      .Captions = captions,
                      .Done = false,
                      .At = 0};
  if (auto put = Store->PutVideo(ctx, record); !put) return Fail(put.error());
  videos.update(id, self, [&](VideoJob& j) {
    j.Have = present;
    j.Total = expected;
  });

  fetch::Getter getter{.Client = *Client,
                       .OnRequest = nullptr,
                       .OnProgress = nullptr,
                       .Identity = [](const std::string& a) { return tokenless(a); }};
  // Bytes of the files done so far. It starts at 0 and not at `present`, because skipped files add
  // their own size as they are met and would otherwise count twice.
  std::int64_t count = 0;

  // One file: skipped when an earlier attempt finished it, fetched otherwise,
  // with one new plan when the address's token has expired.
  auto one = [&](const std::string& file,
                 const std::function<Result<std::string>(const plan&)>& address) -> Result<void> {
    const std::string dest = dir + "/" + file;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link in a file's place doesn't pass for a
    // finished file.
    if (fs::is_regular_file(fs::symlink_status(dest, ec))) {
      count += static_cast<std::int64_t>(fs::file_size(dest, ec));
      return Ok();
    }
    fetch::Getter g = getter;
    g.OnProgress = [&](std::int64_t done, std::int64_t) {
      videos.update(id, self, [&](VideoJob& j) { j.Have = count + done; });
    };
    const std::string name = videoName(id, file);
    auto at = address(p);
    if (!at) return Fail(at.error());
    auto got = g.ToSealedFile(ctx, *at, dest, *key, name);
    if (!got) {
      if (const auto* se = got.error().As<fetch::StatusError>();
          se != nullptr && (se->Status == 401 || se->Status == 403)) {
        auto again = planVideo(ctx, id);
        if (!again) return Fail(again.error());
        // Only the addresses are renewed. `p.media` stays, so the names, the rewritten text and
        // the loop over its references still agree with the files already kept. There is one retry
        // per file; a second refusal is reported.
        p.video = std::move(again->video);
        p.mediaURL = std::move(again->mediaURL);
        at = address(p);
        if (!at) return Fail(at.error());
        got = g.ToSealedFile(ctx, *at, dest, *key, name);
      }
    }
    if (!got) {
      const Error& err = got.error();
      if (auto status = tokenlessStatus(err)) return Fail(*status);
      if (isCancel(ctx, err)) return Fail(err);
      // Only a transfer that got no answer is a lost line; a local failure
      // (a full disk, a sealed file that cannot be written) keeps its text.
      if (!err.Is(http::ErrUnreachable)) return Fail(err);
      // `at` may be the renewed address by now, so the host tested is the one that failed last.
      if (onBase(*at)) Online->Set(false);
      return Fail(errYoureOffline);
    }
    count += static_cast<std::int64_t>(fs::file_size(dest, ec));
    return Ok();
  };

  for (const std::string& ref : p.media.refs) {
    auto file = segmentFile(ref);
    if (!file) return Fail(file.error());
    // Resolved when asked, against the plan passed in, so the retry in `one` gets an address built
    // from the renewed media playlist address.
    auto r = one(*file, [&ref](const plan& now) { return resolve(now.mediaURL, ref); });
    if (!r) return Fail(r.error());
  }
  for (const std::string& lang : captions) {
    auto r = one("captions/" + lang + ".vtt", [&lang](const plan& now) -> Result<std::string> {
      for (const captionTrack& t : now.video.CaptionTracks) {
        // Looked up by language in the current plan, since a renewed description may carry new
        // addresses or lack the track.
        if (t.Language == lang) return t.URL;
      }
      return Fail(Sprintf("the captions in %s are gone", lang));
    });
    if (!r) return Fail(r.error());
  }

  const std::string index = p.media.text;
  // A master playlist with the single kept rendition. "index.m3u8" is relative, so it names the
  // file written beside it.
  const std::string master =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:" + p.variant.Attrs + "\nindex.m3u8\n";
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (auto w = key->WriteFile(dir + "/index.m3u8", videoName(id, "index.m3u8"), bytes(index)); !w) {
    return Fail(w.error());
  }
  if (auto w = key->WriteFile(dir + "/master.m3u8", videoName(id, "master.m3u8"), bytes(master));
      !w) {
    return Fail(w.error());
  }
  // Measured again from the folder, so the stored size is the real one, playlists and captions
  // included, and not the estimate.
  record.Bytes = dirSize(dir);
  record.Done = true;
  return Store->PutVideo(ctx, record);
}

}  // namespace velkora::proxy
