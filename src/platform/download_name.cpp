/*
 * Cuts a suggested name down to a single path component, then probes the folder for the first
 * variant of a name that is not in use.
 */
#include "platform/download_name.h"

#include <sys/stat.h>

namespace velkora::platform::detail {

std::string DownloadBaseName(std::string_view suggested) {
  size_t cut = suggested.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  if (base.empty() || base == "." || base == "..") return "download";
  return std::string(base);
}

std::string FreeDownloadPath(const std::string& dir, const std::string& name) {
  auto taken = [](const std::string& path) {
    // lstat does not follow links, so a symlink whose target is gone counts as taken too.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  };
  std::string path = dir + "/" + name;
  if (!taken(path)) return path;
  // "x.tar.gz" numbers as "x.tar (1).gz": only the last extension stays apart.
  size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".hidden" becomes ".hidden (1)", not " (1).hidden".
  if (dot == 0) dot = std::string::npos;
  std::string stem = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1;; n++) {
    path = dir + "/" + stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(path)) return path;
  }
}

}  // namespace velkora::platform::detail
