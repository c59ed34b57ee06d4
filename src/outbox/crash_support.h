// What the outbox's crash test and its child process share beyond the data
// key in files (support/crash_child.h): the form of the requests the child
// queues.
#pragma once

#include <string>
#include <string_view>

namespace velkora::outbox::testing {

// The body the child queues under `key`; every kind carries its key as "k".
inline std::string CrashBody(std::string_view kind, std::string_view key) {
  const std::string one = R"({"k":")" + std::string(key) + R"("})";
  if (kind == "answers") return R"({"answers":[)" + one + "]}";
  return one;
}

}  // namespace velkora::outbox::testing
