#include "qbank/practical_lab.h"

#include "base/utf8.h"

namespace velkora::qbank {

void normalise(std::optional<Lab>& lab) {
  if (!lab) return;
  lab->Title = std::string(utf8::Trim(lab->Title));
  lab->Intro = std::string(utf8::Trim(lab->Intro));
  // The graph paper settings and the guide are tidied by their own records,
  // which hold them once the benches are read as records; until then they
  // are kept exactly as read.
}

}  // namespace velkora::qbank
