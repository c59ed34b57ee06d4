// The self-update's state file "state.json": which bundle is good, pending
// and being tried, which ones failed, and the latest feed expiry seen. It is
// the only thing of the self-update kept across restarts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkora::update {

struct State {
  std::string Good;
  std::string Pending;
  std::string Trying;
  // Written as null until a bundle was ever marked bad.
  std::optional<std::vector<std::string>> Bad;
  std::string FeedExpires;  // left out when empty

  bool IsBad(std::string_view version) const;
  void AddBad(const std::string& version);
};

inline constexpr std::string_view kStateFile = "state.json";

// The state's text: keys in order, indented by two spaces, no final line feed.
std::string encodeState(const State& s);

// The state kept in `dir`; a missing, unreadable or undecodable file reads
// as the empty state.
State readState(const std::string& dir);

// Writes the state to "state.json.tmp" (0600) in `dir` and moves it over "state.json".
Result<void> writeState(const std::string& dir, const State& s);

// The whole content of the regular file at `path`; a FIFO, a folder or a
// device is refused without blocking.
Result<std::string> readRegularFile(const std::string& path);

// Writes `data` to `path` through "<path>.tmp" (0600), renamed into place.
Result<void> writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace velkora::update
