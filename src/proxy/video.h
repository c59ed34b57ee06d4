// Kept lesson videos: what planning reads of the platform's description and
// playlists, the state of the downloads as the web client sees it, and the
// package functions of the download and serving roads. The roads themselves
// are methods of Proxy (video.cpp, video_serve.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json_fwd.h"

namespace velkora::logging {
class Logger;
}  // namespace velkora::logging

namespace velkora::proxy {

// What planning reads of the platform's description of a video.
struct captionTrack {
  std::string Language;  // language
  std::string URL;       // url
};
struct apiVideo {
  std::int64_t ID = 0;                      // id
  std::string Title;                        // title
  int Seconds = 0;                          // duration_seconds
  std::string HLSURL;                       // hls_url: the master playlist's address
  std::vector<captionTrack> CaptionTracks;  // caption_tracks
};

// Reads a description; a member of the wrong kind is an error.
Result<apiVideo> decodeVideo(std::string_view body);

// One rendition of a master playlist.
struct variant {
  std::string URI;  // the media playlist's reference as written
  int Height = 0;   // from RESOLUTION; 0 when absent or unreadable
  std::int64_t Bandwidth = 0;
  std::int64_t Average = 0;
  std::string Attrs;  // the attributes the kept master playlist carries
};

// What reading a media playlist gives.
struct mediaPlaylist {
  std::vector<std::string> refs;  // segment and map references as written, in order
  std::string text;               // the playlist rewritten to name the kept files
  double seconds = 0;             // the sum of the segment durations
};

// Everything a download needs.
struct plan {
  apiVideo video;
  proxy::variant variant;
  std::string mediaURL;  // the chosen media playlist's absolute address
  mediaPlaylist media;
  // The expected size in bytes.
  std::int64_t Estimate() const;
};

// A playlist is read whole, but no more than this.
inline constexpr std::size_t kMaxPlaylist = 4u << 20;
// Longer playlist lines are refused.
inline constexpr std::size_t kMaxPlaylistLine = 64u << 10;
// The room a download leaves on the disk.
inline constexpr std::int64_t kSpareSpace = 1LL << 30;

// The renditions of a master playlist, in order.
Result<std::vector<variant>> parseMaster(std::string_view text);
// The rendition to keep: the tallest at or under 360 lines, else the
// shortest; the earlier between equals. Absent for an empty list.
std::optional<variant> pick(const std::vector<variant>& variants);
// Reads and rewrites a media playlist, or refuses it.
Result<mediaPlaylist> parseMedia(std::string_view text);
// The file name under which a segment reference is kept, or its refusal.
Result<std::string> segmentFile(std::string_view ref);
// `ref` resolved against the absolute address `base`.
Result<std::string> resolve(std::string_view base, std::string_view ref);
// The address with its access token taken out: every "/v/<token>/" becomes "/v/-/".
std::string tokenless(std::string_view address);
// The bytes available to this user on the volume that holds `folder`.
Result<std::int64_t> freeSpace(const std::string& folder);
// The name a kept file is sealed to: "12/captions/en.vtt".
std::string videoName(std::int64_t id, std::string_view file);

// The bytes of every entry under `dir`, at any depth, that is not itself a
// folder (symbolic links neither followed nor counted); entries that cannot
// be read are passed over; 0 when it is missing.
std::int64_t dirSize(const std::string& dir);

// The text "this video's playlist cannot be kept (%s)".
Error playlistRefused(std::string_view why);

// The state of one download as the web client sees it.
struct VideoJob {
  std::string State;  // "waiting", "working" or "failed"
  std::int64_t Have = 0;
  std::int64_t Total = 0;
  std::string Error;  // left out of the JSON when empty
  bool operator==(const VideoJob&) const = default;
};
json::Json VideoJobJSON(const VideoJob& job);

// Whose turn it is to transfer: one at a time, first come first served. A
// wait ends with the waiter's context.
class turn {
 public:
  Result<void> Take(const Context& ctx);
  void Release();

 private:
  friend class VideoPeer;  // tests
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<std::uint64_t> queue_;
  std::uint64_t next_ = 0;
  bool busy_ = false;
};

// One started download: ends its context, and tells when its task has ended.
struct running {
  Context::Cancel cancel;
  std::shared_future<void> done;
};

// The downloads of this run. A task changes only its own job, and only while
// its start is the video's current one; nothing but a start makes a job.
class videoJobs {
 public:
  videoJobs() = default;
  videoJobs(const videoJobs&) = delete;
  videoJobs& operator=(const videoJobs&) = delete;
  // Stops every download and waits for the tasks.
  ~videoJobs();

  std::map<std::string, VideoJob> snapshot();
  // Applies `change` to the job of the start `self`; false (and nothing
  // changed) when that start is no longer the video's current one.
  bool update(std::int64_t id, const running* self, const std::function<void(VideoJob&)>& change);
  // Makes the start of `id` unless one is there; `task` runs on a thread of
  // its own with the new start's context. False when one was there. A task
  // that throws fails its job, logged on `log` (null: nowhere).
  bool start(std::int64_t id, logging::Logger* log,
             std::function<void(const Context&, const std::shared_ptr<running>&)> task);
  bool start(std::int64_t id,
             std::function<void(const Context&, const std::shared_ptr<running>&)> task) {
    return start(id, nullptr, std::move(task));
  }
  // Ends the task's start: under the lock, when it is still the current one,
  // `outcome` runs on its job (which it may remove by returning false).
  void finish(std::int64_t id, const running* self, const std::function<bool(VideoJob&)>& outcome);
  void stop(std::int64_t id);
  void stopAll();
  // Stops every download, lets no more start and waits for the tasks.
  void close();

  turn one;
  // The free space reading; tests replace it.
  std::function<Result<std::int64_t>(const std::string&)> freeSpace = proxy::freeSpace;

 private:
  friend class VideoPeer;  // tests
  std::mutex mu_;
  std::map<std::int64_t, VideoJob> byID_;
  std::map<std::int64_t, std::shared_ptr<running>> run_;
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  bool closed_ = false;  // under mu_
};

}  // namespace velkora::proxy
