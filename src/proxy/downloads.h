// Downloads for offline use as the web client follows them, kept pictures and
// the origins of remote media handed out this run: the shared state and the
// package functions of those roads. The roads themselves are methods of Proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "json/json_fwd.h"

namespace velkora::logging {
class Logger;
}  // namespace velkora::logging

namespace velkora::proxy {

// The state of one download as the web client sees it.
struct Job {
  std::string State;             // "waiting", "working", "done" or "failed"
  int Done = 0;                  // pictures handled so far
  int Total = 0;                 // pictures to handle (0 until known)
  std::string Error;             // left out of the JSON when empty
  std::int64_t FullSubject = 0;  // left out of the JSON when 0

  bool operator==(const Job&) const = default;
};

// {"state":..,"done":..,"total":..[,"error":..][,"full_subject":..]}
json::Json JobJSON(const Job& job);
// The snapshot as one object: download key -> job.
json::Json JobsJSON(const std::map<std::string, Job>& jobs);

// The jobs of this run. Jobs are removed only by a wipe, which forgets the
// signed-out person's; a key started again starts over. `one` lets one
// download run at a time.
class jobs {
 public:
  jobs() = default;
  jobs(const jobs&) = delete;
  jobs& operator=(const jobs&) = delete;
  // Waits for every started download to end.
  ~jobs();

  // Applies `change` to the key's job under the lock, making it ("waiting")
  // when there is none.
  void set(const std::string& key, const std::function<void(Job&)>& change);
  // The same, only while the jobs are still in `era` (see era()): a download
  // that outlasts a wipe lists nothing of the wiped person again.
  void set(std::uint64_t era, const std::string& key, const std::function<void(Job&)>& change);
  std::map<std::string, Job> snapshot();
  // Forgets every job (the wipe), and moves the era on.
  void forget();
  // How many times the jobs were forgotten: a download notes it as it starts.
  std::uint64_t era();

  // Runs `task`, the download of `key`, on a background thread of its own;
  // close (or the destructor) joins it. Nothing runs once closed. A task that
  // throws fails its job (only while the jobs are still in `era`, when one is
  // given), logged on `log` (null: nowhere).
  void run(const std::string& key, std::optional<std::uint64_t> era, logging::Logger* log,
           std::function<void()> task);
  // Lets no more tasks start and waits for the started ones to end.
  void close();

  std::mutex one;

 private:
  // The change of `set`, with mu_ held.
  void apply(const std::string& key, const std::function<void(Job&)>& change);

  std::mutex mu_;
  std::map<std::string, Job> byID_;
  std::uint64_t era_ = 0;
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

// A context value: the jobs' era that a download started in.
struct jobEra {
  std::uint64_t value = 0;
};

// The origins of remote media handed out in this run: identifier -> origin.
class remotes {
 public:
  // Remembers an origin ("https://host[:port]") and gives its identifier.
  std::string add(const std::string& origin);
  // The identifier of an origin already remembered.
  std::optional<std::string> idOf(std::string_view origin);
  std::optional<std::string> origin(const std::string& id);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::string> byID_;
  std::map<std::string, std::string, std::less<>> idOf_;  // origin -> identifier
};

// The error of a picture that is not kept and cannot be fetched now; callers
// test for it by identity.
extern const Error notKept;

// The key of a download: kind ":" identifier.
std::string downloadKey(std::string_view kind, std::int64_t id);

// The count a download of this kind asks for: a subject takes 1 to 200
// ("choose 1 to 200 questions" otherwise), theory 1 to 50 (20 otherwise).
Result<int> downloadCount(std::string_view kind, int count);

// A picture key as the path of the platform's picture: each piece between
// "/" escaped as a path segment.
std::string escapeKey(std::string_view key);

// Whether a picture key may be made into a path: no empty, "." or ".." piece.
bool safeKey(std::string_view key);

// Calls `found` with the text of every member, at any depth, whose name ends
// with "image_key" and whose value is a non-empty text.
void imageKeys(const json::Json& value, const std::function<void(const std::string&)>& found);

// A session page as a download uses it.
struct openedSession {
  std::int64_t id = 0;
  std::string title;
  int questions = 0;
  bool open = false;  // it read, has an id and is not finished
};
openedSession openSession(std::string_view page);

// The media identifier of a picture: the first 12 bytes of the SHA-256 of its
// name, a zero byte and its address, in lower-case hex.
std::string mediaID(std::string_view name, std::string_view address);

// Lower-case hex of the first `bytes` bytes of the SHA-256 of `text`.
std::string digestHex(std::string_view text, std::size_t bytes);

// Whether the bytes may name media: "hls_url" or "original_url" in quotes.
bool mightNameMedia(std::string_view bytes);

}  // namespace velkora::proxy
