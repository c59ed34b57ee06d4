// Declarations of the JSON value types, for headers that must not pull in the
// whole of nlohmann/json.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace velkora::json {

// A value whose objects keep their members in order: records and parsed input.
using Json = nlohmann::ordered_json;
// A value whose objects are maps written with their keys sorted.
using SortedJson = nlohmann::json;

}  // namespace velkora::json
