// Small helpers shared by the sheet tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "sheet/sheet.h"

namespace velkora::sheet::testing {

inline SheetValue num(double x) {
  return sheetNum(x);
}
inline SheetValue text(std::string s) {
  return sheetText(std::move(s));
}
inline SheetValue err(std::string_view code) {
  return sheetErr(code);
}
inline SheetValue boolean(bool b) {
  return sheetBool(b);
}

inline std::string describe(const SheetValue& v) {
  static const char* kinds[] = {"empty", "number", "text", "bool", "error"};
  return std::string(kinds[static_cast<int>(v.Kind)]) + " " + v.String();
}

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Runs fn on a thread whose stack is 512 KiB, far less than a recursive
// evaluator would need for the deep sheets.
inline void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t th;
  auto* heap = new std::function<void()>(std::move(fn));
  const int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  pthread_join(th, nullptr);
}

}  // namespace velkora::sheet::testing
