/*
 * Reduces stat and unlink to what a download needs, a size or nothing, and turns an errno value
 * into the message of an Error by way of generic_category.
 */
#include "fetch/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/format.h"

namespace velkora::fetch {

Error osError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::error_code(err, std::generic_category()).message());
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

void removeQuietly(const std::string& path) {
  (void)::unlink(path.c_str());
}

}  // namespace velkora::fetch
