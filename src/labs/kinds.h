// The lab kinds: for each, its key, the sentence for a lab without its
// settings, what its validator is given, and the validator itself. The table
// is in the order the unknown-kind message lists the kinds.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "practical/practical.h"

namespace velkora::labs {

// What a kind's validator is given beside its settings: the practical's
// table, the whole practical (for the steps its settings name) and the
// table, the practical's graph and the table, or the practical alone.
enum class Inputs { kTable, kPracticalTable, kGraphTable, kPractical };

struct LabKind {
  std::string_view Key;
  std::string_view Needs;  // the sentence when the lab lacks its settings
  Inputs Gets;
  bool (*Present)(const practical::Lab&);
  // Runs the kind's validator on the lab's own settings, which must be there.
  Result<void> (*Validate)(const practical::Lab&, const practical::Practical&);
};

// Every kind, in the unknown-kind message's order.
std::span<const LabKind> labKinds();

// The kind with this key, compared exactly; none for any other text.
const LabKind* findKind(std::string_view key);

}  // namespace velkora::labs
