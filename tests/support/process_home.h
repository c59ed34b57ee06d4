// Test helper for tests that start the program (or its twin) as a process: a
// throwaway home with its data, runtime and home folders, and the variables
// that point a child at them and keep its requests on this machine.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "config/build.h"

namespace velkora::testsupport {

class ProcessHome {
 public:
  ProcessHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkora-process-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    for (const char* d : {"data", "run", "home"}) std::filesystem::create_directories(root_ / d);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  ~ProcessHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ProcessHome(const ProcessHome&) = delete;
  ProcessHome& operator=(const ProcessHome&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  // The compiled build's data folder inside the home.
  std::filesystem::path DataFolder() const {
    return root_ / "data" / config::Load().value().Names().ID;
  }
  // LOCALAPPDATA, XDG_RUNTIME_DIR and HOME in the home, and the proxies at a
  // closed port on 127.0.0.1, so that no request leaves the machine.
  std::map<std::string, std::string> Environment() const {
    return {
        {"LOCALAPPDATA", (root_ / "data").string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"HOME", (root_ / "home").string()},         {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
    };
  }

 private:
  std::filesystem::path root_;
};

}  // namespace velkora::testsupport
