// Test helpers for the store and its users: a private temporary folder and a
// credential store in memory that can be told to fail.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "store/secrets.h"

namespace velkora::store::testing {

// A folder of its own under the system's temporary folder, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkora-store-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small disk of its own (tmpfs), where writes fail as on a full disk.
// Mounting needs root; Mounted says whether it worked.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkora-disk-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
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
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Secrets in a map. `durable` is what Durable answers; the fail* members make
// the next calls fail with that error until cleared.
class FakeSecrets final : public Secrets {
 public:
  explicit FakeSecrets(bool durable = true) : durable_(durable) {}

  Result<void> Delete(std::string_view name) override {
    std::scoped_lock lock(mu_);
    if (failDelete) return Fail(*failDelete);
    entries_.erase(std::string(name));
    return Ok();
  }
  Result<std::string> Get(std::string_view name) override {
    std::scoped_lock lock(mu_);
    ++gets;
    if (failGet) return Fail(*failGet);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return Fail(ErrNotFound);
    return it->second;
  }
  Result<void> Set(std::string_view name, std::string_view value) override {
    std::scoped_lock lock(mu_);
    ++sets;
    if (failSet) return Fail(*failSet);
    entries_[std::string(name)] = std::string(value);
    return Ok();
  }
  bool Durable() const override { return durable_; }

  std::optional<std::string> Entry(const std::string& name) {
    std::scoped_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& name, const std::string& value) {
    std::scoped_lock lock(mu_);
    entries_[name] = value;
  }
  void Erase(const std::string& name) {
    std::scoped_lock lock(mu_);
    entries_.erase(name);
  }

  std::optional<Error> failGet, failSet, failDelete;
  int gets = 0, sets = 0;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
  bool durable_;
};

}  // namespace velkora::store::testing
