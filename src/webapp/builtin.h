// The web client this program was built with (frontend/dist), linked into the
// program as one zip archive.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "webapp/tree.h"

namespace velkora::webapp {

// The archive's bytes as linked in.
std::string_view BuiltInBytes();

// The built-in tree, opened over the linked bytes (nothing is copied).
Result<std::shared_ptr<const Tree>> BuiltIn();

}  // namespace velkora::webapp
