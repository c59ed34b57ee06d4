/*
 * Scans the process's own descriptors in /proc/self/fd and shuts down the connected IPv4 sockets
 * whose ports match, leaving the descriptors open for their owner to close.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace velkora::testsupport {

void closeConnection(int localPort, int remotePort) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.push_back(std::atoi(entry.path().filename().c_str()));
  }
  for (int fd : fds) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // A listening socket has no peer, so this skips the listener and leaves accepted connections.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    const auto* l = reinterpret_cast<sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    // A reader's end in this same process has the port as its peer's, not its own, and is passed
    // over.
    if (ntohs(l->sin_port) != localPort) continue;
    if (remotePort == 0) {
      ::shutdown(fd, SHUT_RDWR);
    } else if (ntohs(p->sin_port) == remotePort) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace velkora::testsupport
