#include "instance/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velkora::instance {

std::shared_ptr<logging::Logger> openLog(std::string_view dir) {
  return openLog(dir, STDERR_FILENO, DefaultClock());
}

std::shared_ptr<logging::Logger> openLog(std::string_view dir, int errFd,
                                         std::shared_ptr<const Clock> clock) {
  const std::string path = std::string(dir) + "/app.log";
  const std::string older = path + ".1";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogRotateBytes) {
    // A failed move only means the file keeps growing until the next start.
    (void)std::rename(path.c_str(), older.c_str());
  }

  std::vector<std::shared_ptr<logging::Sink>> sinks;
  // Only a regular file of this folder is the log: a FIFO planted at its
  // name would block the start for ever, and a link could point anywhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                  0600);
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) sinks.push_back(std::make_shared<logging::FdSink>(fd, true));
  sinks.push_back(std::make_shared<logging::FdSink>(errFd, false));
  return std::make_shared<logging::Logger>(std::move(sinks), std::move(clock),
                                           logging::Level::Info);
}

}  // namespace velkora::instance
