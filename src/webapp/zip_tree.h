// A tree over the bytes of a zip archive held in memory: the built-in web
// client linked into the program, or an update's bundle read whole and proved.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webapp/tree.h"

namespace velkora::webapp {

// Opens the archive in `bytes`, which the tree keeps for its whole life. Fails
// when the bytes are not a zip archive. Folder entries are not files.
Result<std::shared_ptr<const Tree>> OpenZip(std::string bytes);

// The same over bytes that outlive the tree (data linked into the program).
Result<std::shared_ptr<const Tree>> OpenZipUnowned(std::string_view bytes);

}  // namespace velkora::webapp
