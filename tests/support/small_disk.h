// A small disk of its own for a test (tmpfs), where writes fail as on a full
// disk. Mounting needs root; Mounted says whether it worked.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <filesystem>
#include <string>

namespace velkora::testsupport {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkora-disk-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    const std::string size = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // Fills the disk to its last byte with a file of its own: what needs more
  // room is refused from now on, and reads go on working. Whether it is full.
  bool Fill() {
    if (!mounted_) return false;
    const std::string filler = File(".filler");
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(1u << 16, 'x');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    const int err = errno;
    ::close(fd);
    full_ = err == ENOSPC;
    return full_;
  }
  // Gives the room back.
  void Free() {
    if (full_ || mounted_) ::unlink(File(".filler").c_str());
    full_ = false;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  bool full_ = false;
};

}  // namespace velkora::testsupport
