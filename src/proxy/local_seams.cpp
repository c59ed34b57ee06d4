// What the local routes call of features still to come. Each answers as if
// its feature were not there: the route rows they add are missing (so their
// paths answer 404 "404 page not found"), the rows they answer say 404, the
// school is none and no download runs. The feature that builds one replaces
// it here. The count and room rules of downloads are written out in full:
// the start route's own checks stand on them.
#include <algorithm>
#include <limits>

#include "http/handler.h"
#include "http/mux.h"
#include "json/json.h"
#include "proxy/local.h"
#include "proxy/proxy.h"
#include "store/records.h"
#include "store/store.h"

namespace velkora::proxy {

// ---- Downloads for offline use.

// The count rule of a kind: a theory download asks for 1 to 50 questions, 20
// when the count is outside; a subject download for 1 to 200.
Result<std::int64_t> downloadCount(std::string_view kind, std::int64_t count) {
  if (kind == "theory") return count <= 0 || count > 50 ? 20 : count;
  if (kind == "subject" && (count < 1 || count > 200)) return Fail("choose 1 to 200 questions");
  return count;
}

// Whether the subject has room for `count` more questions beside what the
// downloads other than `key` keep.
Result<void> Proxy::roomFor(const Context& ctx, std::int64_t subject, std::string_view key,
                            std::int64_t count) {
  auto room = Store->Room(ctx, subject, key);
  if (!room) return Fail(room.error());
  if (*room >= count) return Ok();
  const int want = static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
  return Fail(store::SubjectFullError{subject, store::kSubjectLimit - *room, want}.AsError());
}

std::string Proxy::StartDownload(std::string_view kind, std::int64_t id, std::int64_t) {
  return std::string(kind) + ":" + std::to_string(id);
}

json::Json Proxy::downloadJobs() {
  return json::Json::object();
}

void Proxy::serveMedia(http::ResponseWriter& w, http::Request&) {
  http::NotFound(w);
}

void Proxy::serveRemote(http::ResponseWriter& w, http::Request&) {
  http::NotFound(w);
}

// ---- Kept videos.

void Proxy::VideoRoutes(http::Mux&) {}

// ---- The school choice.

void Proxy::SchoolRoutes(http::Mux&) {}

json::Json Proxy::schoolJSON(const Context&) {
  return nullptr;
}

}  // namespace velkora::proxy
