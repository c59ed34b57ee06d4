/*
 * Turns an errno value into an error that names the failed call, its path unless that is empty,
 * and the system's reason.
 */
#include "instance/os_error.h"

#include <cstring>
#include <string>

#include "base/format.h"

namespace velkora::instance::detail {

Error osError(std::string_view op, std::string_view path, int code) {
  std::string reason = std::strerror(code);
  // Only a leading ASCII capital changes: "Permission denied" becomes "permission denied".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  if (path.empty()) return Error(Sprintf("%s: %s", op, reason));
  return Error(Sprintf("%s %s: %s", op, path, reason));
}

}  // namespace velkora::instance::detail
