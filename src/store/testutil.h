// Test helpers for the store and its users: a private temporary folder and a
// credential store in memory that can be told to fail.
#pragma once

#include <stdlib.h>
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

// The outcome of a write that gives a row's id, without the id.
inline Result<void> Made(const Result<std::int64_t>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace velkora::store::testing
