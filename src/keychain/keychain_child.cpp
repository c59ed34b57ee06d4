// A second process for the keychain tests: opens the Keychain of a service
// and does one thing with it, so that what one process wrote is read back by
// another through the real Secret Service.
//   keychain_child durable SERVICE        prints "durable" or "memory"
//   keychain_child get SERVICE ENTRY      prints the value; exit 3 when not found
//   keychain_child set SERVICE ENTRY VALUE
//   keychain_child delete SERVICE ENTRY
#include <cstdio>
#include <string>

#include "keychain/keychain.h"

using velkora::keychain::ErrNotFound;
using velkora::keychain::Keychain;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: keychain_child durable|get|set|delete SERVICE [ENTRY [VALUE]]\n");
    return 2;
  }
  const std::string op = argv[1];
  auto kc = Keychain::Open(argv[2]);
  if (op == "durable") {
    std::printf("%s", kc->Durable() ? "durable" : "memory");
    return 0;
  }
  if (argc < 4) return 2;
  if (op == "get") {
    auto v = kc->Get(argv[3]);
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().Text().c_str());
      return v.error().Is(ErrNotFound) ? 3 : 1;
    }
    std::fwrite(v->data(), 1, v->size(), stdout);
    return 0;
  }
  velkora::Result<void> r;
  if (op == "set" && argc == 5) {
    r = kc->Set(argv[3], argv[4]);
  } else if (op == "delete") {
    r = kc->Delete(argv[3]);
  } else {
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
