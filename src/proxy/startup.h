// What the proxy's start-up shares with the video code: the one-time signal
// that the kept videos are sealed, and the measure of a folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velkora::proxy {

// A signal that is closed once and stays closed; any number may wait on it.
class Latch {
 public:
  void Close();
  bool Closed();
  // Until closed (no error) or until ctx ends (its error).
  Result<void> Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

// The bytes of every entry under `dir`, at any depth, that is not itself a
// folder (symbolic links are neither followed nor counted); entries that
// cannot be read are passed over; 0 when it is missing.
std::int64_t dirSize(const std::string& dir);

}  // namespace velkora::proxy
