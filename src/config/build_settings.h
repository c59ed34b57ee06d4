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
// Plain http may reach a host whose name begins with this (a container's name
// for its host machine); empty lets no such host through.
extern const std::string_view buildContainerHostPrefix;

}  // namespace velkora::config
