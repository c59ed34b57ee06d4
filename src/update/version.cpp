/*
 * Orders dotted version texts by turning each into a list of 64-bit numbers and comparing the
 * lists place by place from the left. Newer reads both texts through parts, which trims, cuts at
 * the dots and hands each piece to number; one unreadable piece makes the whole text unreadable.
 */
#include "update/version.h"

#include <limits>

namespace velkora::update {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::uint64_t> number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives exactly kMax, while a 6 is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parts(std::string_view version) {
  std::string_view s = trimSpace(version);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  while (true) {
    const auto dot = s.find('.');
    // With no dot left, substr takes the whole rest. A trailing dot, as in "1.", leaves an empty
    // last piece, which number refuses.
    auto n = number(s.substr(0, dot));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  const auto pa = parts(a);
  if (!pa) return false;
  const auto pb = parts(b);
  if (!pb) return true;
  const size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    // The first difference decides, by value and not as text: "1.10" beats "1.9" because 10 > 9.
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace velkora::update
