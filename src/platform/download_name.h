// Where a download the page starts is saved: under the base name of the name
// the page suggests, in the download folder, never over a file already there.
#pragma once

#include <string>
#include <string_view>

namespace velkora::platform::detail {

// The last part of `suggested` after any '/' or '\'; "download" when nothing
// usable is left ("", ".", "..").
std::string DownloadBaseName(std::string_view suggested);

// `dir`/`name` when no file has that name, else the first free
// "stem (n).ext" beside it.
std::string FreeDownloadPath(const std::string& dir, const std::string& name);

}  // namespace velkora::platform::detail
