// A test double of the navigation guard: it records every question and keeps
// the window on the app's own origin and on about:, blob: and data: pages,
// never allowing a new window, as the real guard would answer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "shell/webview.h"

namespace velkora::shell::testing {

class RecordingGuard final : public NavigationGuard {
 public:
  struct Call {
    std::string address;
    bool newWindow = false;
    bool user = false;
    bool allowed = false;
  };

  void Own(std::string origin) override {
    std::scoped_lock lock(mu_);
    own_ = std::move(origin);
  }

  bool Allow(std::string_view address, bool newWindow, bool user) override {
    std::scoped_lock lock(mu_);
    bool allowed = !newWindow && (local(address) ||
                                  (!own_.empty() && http::EqualFoldASCII(originOf(address), own_)));
    calls_.push_back({std::string(address), newWindow, user, allowed});
    return allowed;
  }

  std::vector<Call> Calls() const {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  std::string OwnOrigin() const {
    std::scoped_lock lock(mu_);
    return own_;
  }

 private:
  static bool local(std::string_view address) {
    for (std::string_view scheme : {"about:", "blob:", "data:"}) {
      if (address.size() >= scheme.size() &&
          http::EqualFoldASCII(address.substr(0, scheme.size()), scheme)) {
        return true;
      }
    }
    return false;
  }

  mutable std::mutex mu_;
  std::string own_;
  std::vector<Call> calls_;
};

}  // namespace velkora::shell::testing
