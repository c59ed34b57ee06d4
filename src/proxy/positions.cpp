/*
 * Answers reads and writes of a video's viewing position, with or without the platform. A read
 * asks the platform when online, keeps a dated answer and then shows the later of that answer and
 * the kept one. A write is kept first, then sent, and goes to the outbox when no usable answer
 * comes back. Times travel in nanoseconds but are kept and compared in milliseconds, and on a tie
 * the newcomer wins throughout. Reading and replacing a kept position happen under one lock, so
 * that "watched" is not lost between two writes.
 */
#include "proxy/positions.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include "http/client.h"
#include "http/request.h"
#include "json/json.h"
#include "logging/logger.h"
#include "outbox/outbox.h"
#include "proxy/answers.h"
#include "proxy/patterns.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"
#include "text/timefmt.h"

namespace velkora::proxy {
namespace {

constexpr std::size_t kMaxPositionBody = 4096;
// 65,536 bytes, for reads and writes alike. An answer that cannot be read within it counts as no
// answer: a read falls back to what is kept, a write is queued.
constexpr std::size_t kMaxPositionAnswer = 64u << 10;
constexpr std::string_view kNothingKept =
    R"({"position_seconds":0,"duration_seconds":0,"watched":false})";

// The optional time member `key`; false when it is there and does not read,
// or lies past what nanoseconds hold (a player's clock is never there).
bool readTime(const json::Json& doc, std::string_view key, std::optional<std::int64_t>& out) {
  const json::Json* v = json::Find(doc, key);
  // Missing and null are fine and leave `out` as it was, so the caller's default holds; the number
  // readers below do the same.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  auto t = text::ParseRFC3339(v->get<std::string>());
  if (!t || !t->UnixNs()) return false;
  out = t->UnixNs();
  return true;
}

bool readInt32(const json::Json& doc, std::string_view key, std::int32_t& out) {
  const json::Json* v = json::Find(doc, key);
  if (v == nullptr || v->is_null()) return true;
  // A number with a fraction, such as 612.5, is refused and not rounded.
  if (!v->is_number_integer()) return false;
  // Large unsigned values need their own check: 18446744073709551615 read as a signed 64-bit
  // number would become -1 and pass the range test below.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(u);
    return true;
  }
  const auto n = v->get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

bool readDouble(const json::Json& doc, std::string_view key, double& out) {
  const json::Json* v = json::Find(doc, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  // `out` is already written when this fails, so callers drop the whole struct on false.
  return std::isfinite(out);
}

std::int64_t toMs(std::int64_t ns) {
  // Drops what lies below the millisecond, so two times within one millisecond count as equal in
  // the comparisons.
  return ns / text::kNsPerMs;
}

}  // namespace

// Missing members keep their defaults, so "{}" reads as position 0; a member of the wrong type
// spoils the whole body.
std::optional<positionIn> readPositionIn(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  positionIn p;
  if (!readDouble(*doc, "position_seconds", p.position) ||
      !readDouble(*doc, "duration_seconds", p.duration) || !readTime(*doc, "client_at", p.clientAt))
    return std::nullopt;
  return p;
}

std::string writePositionIn(const positionIn& p) {
  json::Json j = json::Json::object();
  j["position_seconds"] = p.position;
  if (p.duration != 0) j["duration_seconds"] = p.duration;
  // A missing time would be written as the start of 1970; savePosition fills it in before calling.
  j["client_at"] = text::FormatUTCNano(p.clientAt.value_or(0));
  return j.dump();
}

// Stricter than readPositionIn: seconds must be whole and fit 32 bits, and "watched" must be a
// boolean.
std::optional<positionJSON> readPositionJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  positionJSON p;
  if (!readInt32(*doc, "position_seconds", p.position) ||
      !readInt32(*doc, "duration_seconds", p.duration) || !readTime(*doc, "client_at", p.clientAt))
    return std::nullopt;
  if (const json::Json* w = json::Find(*doc, "watched"); w != nullptr && !w->is_null()) {
    if (!w->is_boolean()) return std::nullopt;
    p.watched = w->get<bool>();
  }
  return p;
}

std::string writePositionJSON(const positionJSON& p) {
  std::string out = "{\"position_seconds\":" + std::to_string(p.position) +
                    ",\"duration_seconds\":" + std::to_string(p.duration) +
                    ",\"watched\":" + (p.watched ? "true" : "false");
  if (p.clientAt) out += ",\"client_at\":" + json::Quote(text::FormatUTCNano(*p.clientAt));
  return out + "}";
}

std::string laterPosition(std::string_view waiting, std::string_view fresh) {
  const std::optional<positionIn> old = readPositionIn(waiting);
  const std::optional<positionIn> now = readPositionIn(fresh);
  if (old && old->clientAt && now &&
      toMs(*old->clientAt) > toMs(now->clientAt.value_or(std::numeric_limits<std::int64_t>::min())))
    return std::string(waiting);
  return std::string(fresh);
}

std::int32_t wholeSeconds(double seconds) {
  // A player's value beyond 32 bits has no whole-second form: converting it
  // unclamped would be undefined.
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // Written as a negation so that NaN, which compares false with everything, gives 0 along with
  // zero and negative values.
  if (!(seconds > 0)) return 0;
  if (seconds >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::trunc(seconds));
}

// True means the request was answered, or dropped because its caller left; false leaves it to the
// caller. Reads and writes use different paths, so each method is matched against its own pattern.
bool Proxy::videoPosition(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    if (auto id = WholeID(positionsPath, r.path)) {
      readPosition(w, r, *id);
      return true;
    }
  } else if (r.method == "PUT") {
    if (auto id = WholeID(positionPath, r.path)) {
      savePosition(w, r, *id);
      return true;
    }
  }
  return false;
}

void Proxy::readPosition(http::ResponseWriter& w, http::Request& r, std::int64_t video) {
  if (Online->Is()) {
    auto resp = do_(r.ctx, r, "");
    if (!resp && signInGone(r.ctx, &resp.error())) return signedOut(w);
    // The page has gone: nothing is written, and the line is not marked lost, as a cancelled
    // request says nothing about the platform.
    if (!resp && r.ctx.Done()) return;
    if (resp) {
      auto got = resp->ReadAtMost(kMaxPositionAnswer);
      resp->Close();
      if (got) {
        // Any other status is passed on as it came, and the kept position is neither shown nor
        // changed.
        if (resp->Status() != 200) {
          copyHeaders(w, resp->Header());
          w.WriteHeader(resp->Status());
          (void)w.Write(*got);
          return;
        }
        // Without a time an answer cannot be ordered against later ones, so it may be shown but is
        // not kept.
        if (auto p = readPositionJSON(*got); p && p->clientAt) {
          (void)Store->PutVideoPosition(
              r.ctx,
              store::VideoPosition{.VideoID = video, .Body = *got, .ClientAt = toMs(*p->clientAt)});
        }
        writePosition(w, r.ctx, video, *got);
        return;
      }
    }
    lostLine(r.ctx);
  }
  writePosition(w, r.ctx, video, std::nullopt);
}

void Proxy::writePosition(http::ResponseWriter& w, const Context& ctx, std::int64_t video,
                          const std::optional<std::string>& body) {
  std::string shown;
  auto kept = Store->VideoPositionOf(ctx, video);
  // A kept position is the sign-in held's to be shown.
  if (kept && *kept && ownsKept(ctx)) {
    std::optional<positionJSON> b = body ? readPositionJSON(*body) : std::nullopt;
    // The kept position wins when the platform's body is missing, unreadable or undated, or when
    // the kept one is strictly later.
    if (!b || !b->clientAt || (*kept)->ClientAt > toMs(*b->clientAt)) {
      shown = (*kept)->Body;
    } else {
      shown = *body;
    }
  } else {
    shown = body ? *body : std::string(kNothingKept);
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(shown);
}

void Proxy::savePosition(http::ResponseWriter& w, http::Request& r, std::int64_t video) {
  // Checked before the body is read, so a write from nobody is neither kept nor queued.
  if (!forPerson(r.ctx)) return notSignedIn(w);
  auto read = r.ReadBody(kMaxPositionBody);
  std::optional<positionIn> in = read ? readPositionIn(*read) : std::nullopt;
  if (!in) {
    problem(w, 422, "The position could not be read.");
    return;
  }
  // The first seconds do not count as watching: 4.9 is neither kept nor sent, even online, and the
  // page is shown the earlier position; 5.0 goes on.
  if (in->position < 5) {
    writePosition(w, r.ctx, video, std::nullopt);
    return;
  }
  // The store's clock runs in milliseconds, hence the factor. A time of exactly 0 is treated as
  // missing.
  if (!in->clientAt || *in->clientAt == 0) in->clientAt = Store->Now() * text::kNsPerMs;
  const std::string body = writePositionIn(*in);
  // Kept before anything is sent, so the position is in place whatever becomes of the request.
  const positionJSON answer = keepPosition(r.ctx, video, *in->clientAt, in->position, in->duration);

  if (Online->Is()) {
    auto resp = do_(r.ctx, r, body);
    if (!resp && signInGone(r.ctx, &resp.error())) return signedOut(w);
    if (!resp) {
      if (r.ctx.Done()) {
        // The request's own context is done by now, so the queue is given one that cannot be
        // cancelled. Nobody is left to answer.
        queuePosition(r.ctx.WithoutCancel(), video, body);
        return;
      }
      lostLine(r.ctx);
    } else {
      auto got = resp->ReadAtMost(kMaxPositionAnswer);
      resp->Close();
      const int status = resp->Status();
      // Below 500 the platform has decided, so even a refusal is passed on and not queued; sending
      // it again would bring the same refusal. From 500 up, or with a body cut short, the write is
      // queued while the line stays up.
      if (got && status < 500) {
        if (status == 200) {
          if (auto p = readPositionJSON(*got); p && p->clientAt) {
            (void)Store->PutVideoPosition(
                r.ctx, store::VideoPosition{
                           .VideoID = video, .Body = *got, .ClientAt = toMs(*p->clientAt)});
          }
        }
        copyHeaders(w, resp->Header());
        w.WriteHeader(status);
        (void)w.Write(*got);
        return;
      }
    }
  }
  queuePosition(r.ctx.WithoutCancel(), video, body);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(writePositionJSON(answer) + "\n");
}

positionJSON Proxy::keepPosition(const Context& ctx, std::int64_t video, std::int64_t clientAt,
                                 double position, double duration) {
  // Adding a half rounds the duration to the nearest second, while the position is cut: 612.7 of
  // 1200.5 becomes 612 of 1201.
  const std::int32_t d = wholeSeconds(duration + 0.5);
  std::int32_t p = wholeSeconds(position);
  // With a known duration the position cannot lie past the end: 700 of 600 becomes 600.
  if (d > 0 && d < p) p = d;

  // Two writes of one video at once must not both read "watched" as false
  // and lose it: the read and the write go together.
  std::scoped_lock lock(positionLocks_[static_cast<std::uint64_t>(video) % positionLocks_.size()]);
  bool watched = false;
  auto kept = Store->VideoPositionOf(ctx, video);
  if (kept && *kept) {
    if (auto k = readPositionJSON((*kept)->Body)) {
      // An older write changes nothing and is answered with the later position; an equal time goes
      // on and replaces it.
      if ((*kept)->ClientAt > toMs(clientAt)) return *k;
      watched = k->watched;
    }
  }
  // Runs between the read and the write with the lock held, which lets a test stop a write at the
  // point where another could slip in.
  if (positionKeepHook_) positionKeepHook_();
  // Watched from 95 percent on or with at most 15 seconds left: 3800 of 4000 passes by the first
  // rule, 985 of 1000 by the second. In a 20-second video 5 seconds is enough. Without a duration
  // the flag can only be carried over.
  if (d > 0 && (p >= 0.95 * d || d - p <= 15)) watched = true;
  positionJSON out{.position = p, .duration = d, .watched = watched, .clientAt = clientAt};
  if (auto put = Store->PutVideoPosition(ctx, store::VideoPosition{.VideoID = video,
                                                                   .Body = writePositionJSON(out),
                                                                   .ClientAt = toMs(clientAt)});
      !put) {
    log().Warn("keeping a video position", {{"video", video}, {"err", put.error()}});
  }
  return out;
}

void Proxy::queuePosition(const Context& ctx, std::int64_t video, const std::string& body) {
  const std::string id = std::to_string(video);
  // Writes arrive in any order: one waiting gives way only to a later one.
  const outbox::Merge later = [](std::string_view waiting,
                                 std::string_view fresh) -> Result<std::string> {
    return laterPosition(waiting, fresh);
  };
  // The key "position:12" leaves one waiting row for video 12, and the merge decides whose body it
  // holds.
  if (auto put = Outbox->PutMerged(ctx, "position", "PUT", "/api/v1/videos/" + id + "/position",
                                   body, "position:" + id, later);
      !put) {
    log().Warn("keeping a video position", {{"video", video}, {"err", put.error()}});
  }
}

}  // namespace velkora::proxy
