// A stand-in installer for the tests: it writes down how it was started (its
// arguments, its open descriptors and their targets, whether it leads its own
// session) to the file that VELKORA_INSTALLER_RECORD names, then ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("VELKORA_INSTALLER_RECORD");
  if (out == nullptr) return 2;
  std::string text = "installer=recorder\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  text += std::string("own-session=") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 3;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    text += std::string("fd=") + e->d_name + " " + target + "\n";
  }
  ::closedir(d);
  const std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 4;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 5;
}
