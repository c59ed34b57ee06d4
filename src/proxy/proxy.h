// The offline-first proxy: the one HTTP handler behind the web view. It guards
// the app's origin, hands each request to the local routes, the token routes,
// the platform or the web client's files, and on the road to the platform adds
// the sign-in, keeps what will be needed offline and answers from it when the
// platform cannot be reached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"
#include "json/json_fwd.h"
#include "outbox/outbox.h"
#include "proxy/downloads.h"
#include "proxy/online.h"

namespace velkora::auth {
class Tokens;
}
namespace velkora::http {
class Client;
class Mux;
class Response;
struct URI;
}  // namespace velkora::http
namespace velkora::logging {
class Logger;
}
namespace velkora::store {
class Store;
}

namespace velkora::proxy {

// The error of an in-process call that the platform could not answer.
extern const Error errYoureOffline;

// The mark that a request's context carries when `call` made it.
struct ownCall {
  bool value = true;
};

// A write of a school page that may have to wait in the outbox: its kind, its
// dedupe key and how a newer body joins one still waiting.
struct schoolWrite {
  std::string kind;
  std::string dedupe;
  outbox::Merge merge;  // empty: the newer body replaces the older
};

// Whether the request is a school write, and which.
std::optional<schoolWrite> schoolWriteOf(std::string_view method, std::string_view path,
                                         std::string_view body);
// The body to send: a school message gets its client key.
std::string withMessageKey(std::string_view method, std::string_view path, std::string body);

struct Hooks;
struct School;
struct jsonAnswer;

class Proxy final : public http::Handler {
 public:
  // Filled by the shell before the first request and never changed afterwards.
  std::function<std::string()> Base;  // no trailing "/"; "" while no school is chosen
  std::shared_ptr<const http::Client> Client;
  std::shared_ptr<auth::Tokens> Tokens;
  store::Store* Store = nullptr;
  outbox::Outbox* Outbox = nullptr;
  std::shared_ptr<proxy::Online> Online;
  std::string Device;
  std::shared_ptr<http::Handler> App;
  std::shared_ptr<http::Handler> Local;
  std::string VideoDir;
  std::function<void()> Wiped;  // may be absent
  std::shared_ptr<logging::Logger> Log;

  Proxy();
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // The outbox's sender: the forwarding road without keeping or rewriting.
  Result<outbox::Reply> Send(const Context& ctx, std::string_view method, std::string_view path,
                             std::string_view body);

  // Checks reachability on every tick while the line is down, until ctx ends.
  void Probe(const Context& ctx, std::chrono::milliseconds interval);
  // One check: the platform's site document answers 200 with JSON.
  bool Reachable(const Context& ctx);

  // The /_desktop/ route table (local.cpp), built once at start; a route that
  // does not register is an error.
  Result<std::shared_ptr<http::Handler>> LocalHandler(Hooks hooks);
  // The route rows of theory answers, kept videos and the school choice.
  void TheoryRoutes(http::Mux& m);
  void VideoRoutes(http::Mux& m);
  void SchoolRoutes(http::Mux& m, const http::URI& finder);
  // The chosen school, none while none is chosen (school.cpp); read afresh on
  // every call, from any thread.
  std::optional<School> SchoolOf(const Context& ctx);
  // Starts a download for offline use in the background and gives its key at
  // once; the count is the web client's (0 when it sent none).
  std::string StartDownload(std::string_view kind, std::int64_t id, int count);
  // Every download job of this run.
  std::map<std::string, Job> DownloadJobs() { return jobs.snapshot(); }

 private:
  friend class ProxyPeer;      // tests
  friend class DownloadsPeer;  // tests

  logging::Logger& log();

  // dispatch.cpp
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view target,
                           const json::Json* body = nullptr);

  // forward.cpp
  void forward(http::ResponseWriter& w, http::Request& r);
  std::string asApp(std::string_view path, std::string body);
  Result<http::Response> do_(const Context& ctx, const http::Request& r, const std::string& body);
  Result<http::Response> sendOnce(const Context& ctx, const http::Request& r,
                                  const std::string& body, const std::string& token);
  void answer(http::ResponseWriter& w, http::Request& r, const std::string& body,
              http::Response& resp);

  // reach.cpp
  void lostLine(const Context& ctx);

  // Seams of the rest of the road (seams.cpp), each in its own file once built.
  void offline(http::ResponseWriter& w, http::Request& r, const std::string& body);
  void wipe(const Context& ctx);
  void refresh(http::ResponseWriter& w, http::Request& r);
  void logout(http::ResponseWriter& w, http::Request& r);
  std::string takeTokens(std::string_view path, std::string body);
  void keepServerMarks(const Context& ctx, std::int64_t session, std::string_view sent,
                       std::string_view reply);
  bool theory(http::ResponseWriter& w, http::Request& r);
  bool videoPosition(http::ResponseWriter& w, http::Request& r);
  const http::Client& clientFor(std::string_view path);
  std::string withLocalVideos(const Context& ctx, std::string_view path, std::string body);
  bool mustQueue(const Context& ctx, const schoolWrite& write);
  void queueSchoolWrite(http::ResponseWriter& w, http::Request& r, const schoolWrite& write,
                        const std::string& body);
  std::string withWaiting(const Context& ctx, const http::Request& r, std::string body);

  // The local routes (local.cpp, refused.cpp) and what they call of the
  // school choice (local_seams.cpp until that is built).
  friend class localRoutes;
  friend class LocalPeer;  // tests
  void refusedRoutes(http::Mux& m);
  std::string describe(const Context& ctx, const outbox::Item& item);
  json::Json schoolJSON(const Context& ctx);

  // school.cpp: one anonymous GET of a platform address, and the sign-out
  // route run inside another route.
  Result<jsonAnswer> getJSON(const Context& ctx, const std::string& address);
  void signOutHere(const Context& ctx, http::ResponseWriter& w);

  // Start-up found the kept data unreadable with the data key and wiped it;
  // every later wipe clears it.
  std::atomic<bool> dataReset{false};

  // downloads.cpp
  Result<void> roomFor(const Context& ctx, std::int64_t subject, const std::string& key, int count);
  Result<void> runDownload(const Context& ctx, const std::string& kind, const std::string& key,
                           std::int64_t id, int count);
  Result<void> downloadPack(const Context& ctx, const std::string& key, std::int64_t pack);
  Result<void> downloadSubject(const Context& ctx, const std::string& key, std::int64_t subject,
                               int count);
  Result<void> downloadLesson(const Context& ctx, const std::string& key, std::int64_t reading);
  Result<void> downloadTheory(const Context& ctx, const std::string& key, std::int64_t subject,
                              int count);  // seams.cpp until theory is built
  struct session {
    std::int64_t id = 0;
    std::string title;
    int questions = 0;
    std::string page;
  };
  Result<session> sessionFor(const Context& ctx, const std::string& key, const json::Json& body);
  Result<void> keepPictures(const Context& ctx, const std::string& key,
                            const std::vector<std::string>& documents);

  // pictures.cpp
  std::string localPictures(const Context& ctx, std::string body);
  void serveMedia(http::ResponseWriter& w, http::Request& r);
  Result<void> keepMedia(const Context& ctx, const std::string& id);

  // remote.cpp
  std::string viaApp(const std::string& address);
  std::string withMediaViaApp(std::string body);
  void streamMediaViaApp(http::ResponseWriter& w, http::Reader& body);
  void serveRemote(http::ResponseWriter& w, http::Request& r);

  // How long Reachable waits for the platform.
  std::chrono::milliseconds reachWait_{8'000};
  // How Probe waits for its next tick: false once ctx has ended.
  std::function<bool(const Context&, std::chrono::milliseconds)> probeWait_;

  remotes remote;
  // Last, so that it is destroyed first: it waits for running downloads,
  // which use everything above.
  proxy::jobs jobs;
};

}  // namespace velkora::proxy
