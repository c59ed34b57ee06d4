// The second process of the instance tests.
//   hold-lock DIR               claims DIR's lock, prints "held", waits to be killed
//   hand-over ID [ARGS...]      hands this launch over as a second copy would
//   send-as UID SOCKET          as user UID, connects to SOCKET and sends a launch
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "instance/hand_over.h"
#include "instance/lock.h"

using namespace velkora;

namespace {

int holdLock(const char* dir) {
  auto lock = instance::Claim(dir);
  if (!lock) {
    std::printf("%s\n", lock.error().Text().c_str());
    std::fflush(stdout);
    return lock.error().Is(instance::ErrRunning) ? 3 : 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int handOver(const char* id) {
  if (auto handed = instance::handOver("velkora Quenlo", id); !handed) {
    std::fprintf(stderr, "velkora: %s\n", handed.error().Text().c_str());
    return 1;
  }
  return 0;
}

// Exit 0: connected (and tried to send); 2: refused entry to the socket; 1: other failure.
int sendAs(const char* uid, const char* path) {
  const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == EACCES ? 2 : 1;
  }
  const std::string message =
      instance::detail::encodeLaunch({{"--from", "another user"}, "/somewhere"});
  // The listener may already have closed the connection; having connected is
  // what counts here.
  (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-lock" && argc == 3) return holdLock(argv[2]);
  if (mode == "hand-over" && argc >= 3) return handOver(argv[2]);
  if (mode == "send-as" && argc == 4) return sendAs(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s hold-lock DIR | hand-over ID [ARGS...] | send-as UID SOCKET\n",
               argv[0]);
  return 64;
}
