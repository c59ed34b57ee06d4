// Fuzzes the practical's normaliser: whatever reads, normalising it never
// crashes and a second run changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "practical/practical.h"
#include "qbank/practical_normalise.h"

using namespace velkora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = practical::FromJSON<practical::Practical>(text);
  if (!p) return 0;
  qbank::Normalise(*p);
  practical::Practical again = *p;
  qbank::Normalise(again);
  if (!(again == *p)) std::abort();
  return 0;
}
