// The proof of the self-update's downloads: a detached Ed25519 signature,
// carried as standard base64 text, over the exact bytes of a feed or bundle.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/build.h"

namespace velkora::update {

// "update: signature does not match the update key": every way a signature
// can fail, from unreadable text to a valid signature by another key.
extern const Error ErrBadSignature;

// Checks that `signature` (standard base64 of 64 bytes, white space around it
// ignored) is a plain Ed25519 signature of `data` under `key`.
Result<void> Verify(const config::PublicKey& key, std::string_view data,
                    std::string_view signature);

// The 64 signature bytes that `signature` holds, or ErrBadSignature when it
// is not standard base64 of exactly 64 bytes (white space around it ignored).
Result<std::vector<std::uint8_t>> signatureBytes(std::string_view signature);

}  // namespace velkora::update
