// The texts fixed when the program was built (CMake cache variables VELKORA_*).
// Only Load reads them; everything else takes the checked Build record.
#pragma once

#include <string_view>

namespace velkora::config {

extern const std::string_view buildVariant;
extern const std::string_view buildAPI;
extern const std::string_view buildFeed;
extern const std::string_view buildVersion;
extern const std::string_view buildUpdateKey;
// The public half of the test update key, whose private half lies in the
// source tree, and the platform's own feed address: a build that carries the
// one and names the other must not update itself (UpdatesOff).
extern const std::string_view buildTestUpdateKey;
extern const std::string_view buildPlatformFeed;
// Plain http may reach a host whose name begins with this (a container's name
// for its host machine); empty lets no such host through.
extern const std::string_view buildContainerHostPrefix;

}  // namespace velkora::config
