// The platform's lesson videos for the tests: descriptions at
// /api/v1/videos/<id> whose playlists are served elsewhere (nginx) behind an
// access token that the test changes, as a row of the loopback platform.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/platform.h"

namespace velkora::testsupport {

struct LessonVideo {
  std::int64_t id = 0;
  std::string title;
  int seconds = 0;
  // The master playlist's address with "{token}" where the token goes, and
  // the caption tracks (language, address with "{token}").
  std::string hls;
  std::vector<std::pair<std::string, std::string>> captions;
};

class VideoShelf {
 public:
  // Adds the shelf's row to the platform; the shelf must outlive it.
  void On(Platform& platform);
  void Put(LessonVideo v);
  // The token the descriptions hand out from now on ("old" at first).
  void Token(std::string token);
  std::string Token();

 private:
  std::mutex mu_;
  std::map<std::int64_t, LessonVideo> videos_;
  std::string token_ = "old";
};

}  // namespace velkora::testsupport
