// Standard base64 (with padding, strict), unpadded base64url (strict) and
// lower-case hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkora::text {

std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);
// Refuses anything but the standard alphabet with its padding: the URL
// alphabet, missing padding, white space and stray bits after the last digit.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// The URL alphabet ("-" and "_") without padding, as tokens carry it. Refuses
// "=", the standard alphabet's "+" and "/", white space, a length that leaves
// a lone digit, and stray bits after the last digit.
Result<std::vector<std::uint8_t>> Base64URLDecode(std::string_view text);

std::string HexEncode(std::span<const std::uint8_t> data);
std::string HexEncode(std::string_view data);
// Upper and lower case digits are both read.
Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace velkora::text
