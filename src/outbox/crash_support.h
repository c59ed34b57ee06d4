// What the crash test and its child process share: the data key kept in a
// file (a credential store that outlives each process), and the form of the
// requests the child queues.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "store/secrets.h"

namespace velkora::outbox::testing {

class FileSecrets final : public store::Secrets {
 public:
  explicit FileSecrets(std::string dir) : dir_(std::move(dir)) {}
  Result<void> Delete(std::string_view name) override {
    std::remove(path(name).c_str());
    return Ok();
  }
  Result<std::string> Get(std::string_view name) override {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return Fail(store::ErrNotFound);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Result<void> Set(std::string_view name, std::string_view value) override {
    const std::string final = path(name);
    const std::string tmp = final + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << value;
      out.flush();
      if (!out) return Fail("secrets: cannot write " + tmp);
    }
    chmod(tmp.c_str(), 0600);
    if (std::rename(tmp.c_str(), final.c_str()) != 0) return Fail("secrets: cannot rename");
    return Ok();
  }

 private:
  std::string path(std::string_view name) const { return dir_ + "/secret-" + std::string(name); }
  std::string dir_;
};

// The body the child queues under `key`; every kind carries its key as "k".
inline std::string CrashBody(std::string_view kind, std::string_view key) {
  const std::string one = R"({"k":")" + std::string(key) + R"("})";
  if (kind == "answers") return R"({"answers":[)" + one + "]}";
  return one;
}

}  // namespace velkora::outbox::testing
