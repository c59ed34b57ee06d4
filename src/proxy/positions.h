// Viewing positions of lesson videos on the road to the platform: kept by the
// player's own time, worked out as watched, answered from what is kept while
// offline and queued when they cannot be sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::proxy {

// A PUT body as the page sends it.
struct positionIn {
  double position = 0;
  double duration = 0;                   // left out when 0
  std::optional<std::int64_t> clientAt;  // Unix nanoseconds
};
std::optional<positionIn> readPositionIn(std::string_view text);
std::string writePositionIn(const positionIn& p);

// A position as the proxy keeps and answers it: whole seconds in 32 bits.
struct positionJSON {
  std::int32_t position = 0;
  std::int32_t duration = 0;
  bool watched = false;
  std::optional<std::int64_t> clientAt;  // Unix nanoseconds
};
std::optional<positionJSON> readPositionJSON(std::string_view text);
std::string writePositionJSON(const positionJSON& p);

// Of a position waiting in the outbox and a newer write of the same video,
// the body that waits on: the one the player took later, to the millisecond
// as positions are kept; the newer write on a tie, as the kept position is
// replaced on a tie too. A waiting body that does not read gives way.
std::string laterPosition(std::string_view waiting, std::string_view fresh);

// Whole seconds of a player's value, clamped to what 32 bits hold.
std::int32_t wholeSeconds(double seconds);

}  // namespace velkora::proxy
