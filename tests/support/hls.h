// Real HLS for the video tests, made by ffmpeg once per test process in a
// folder of its own: a master playlist over 240, 360 and 720 lines of
// MPEG-TS with an alternative audio rendition, a WebVTT caption, an fMP4 set
// (with its map), an encrypted set and a set of byte ranges. Each set has its
// master playlist at "<set>/master.m3u8".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velkora::testsupport {

struct HLS {
  std::string root;  // the folder that holds "main", "fmp4", "enc" and "br"
  // Seconds of each set, and its segments' length in seconds.
  static constexpr int kSeconds = 3;
};

// Makes the sets the first time and gives the same folder afterwards.
Result<HLS> MakeHLS();

// Runs a program (found on PATH) with these arguments, no shell; its exit status.
Result<int> Run(const std::vector<std::string>& args);

// What a program writes on its standard output, and its exit status.
Result<std::pair<int, std::string>> Output(const std::vector<std::string>& args);

}  // namespace velkora::testsupport
