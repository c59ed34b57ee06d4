// The comparison of version texts such as "v1.10" and "2026.11.21.1800".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velkora::update {

// The numbers of a version: white space around it and one leading "v" are
// dropped, and every part between dots must be decimal digits that fit 64
// bits. Anything else (an empty text or part, letters, a sign) is unreadable.
std::optional<std::vector<std::uint64_t>> parts(std::string_view version);

// Whether `a` is newer than `b`. An unreadable `a` is never newer; any
// readable `a` is newer than an unreadable `b`; missing numbers count as 0,
// so "1.2" and "1.2.0" are the same version.
bool Newer(std::string_view a, std::string_view b);

}  // namespace velkora::update
