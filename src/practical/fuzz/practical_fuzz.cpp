// Fuzzes the practical reader: whatever the input, reading never crashes and
// what reads writes a form that reads again and settles after one round. The
// typed-number and text-key readers get the same input.
// Seeds, lab records among them, are in fuzz/seeds/.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "practical/numbers.h"
#include "practical/practical.h"

namespace {

using namespace velkora::practical;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void roundTrip(std::string_view text) {
  auto first = FromJSON<T>(text);
  if (!first) return;
  // A -0 read as a float writes as -0 and reads back as 0, so the written
  // form settles after one round rather than at once.
  const std::string once = ToJSON(*first);
  auto second = FromJSON<T>(once);
  check(second.has_value());
  const std::string twice = ToJSON(*second);
  auto third = FromJSON<T>(twice);
  check(third.has_value());
  check(ToJSON(*third) == twice);
}

void numbersAndTexts(std::string_view text) {
  const std::size_t cut = text.find('\n');
  const std::string_view value = text.substr(0, cut);
  const std::string_view unit = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  if (auto n = ParseNumber(value, unit)) check(std::isfinite(*n));
  for (std::string_view spaces : {"", "collapse", "ignore"}) {
    const std::string key = textKey(text, "exact", spaces);
    check(textKey(key, "exact", spaces) == key);
    (void)textKey(text, "ignore_case", spaces);
  }
  const std::string accepted[] = {std::string(value), std::string(unit)};
  (void)SameText(value, accepted, "ignore_case", "collapse");
  (void)validateAccept("step 1", accepted, "exact", "ignore");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<Practical>(text);
  roundTrip<PracticalCheck>(text);
  numbersAndTexts(text);
  return 0;
}
