/*
 * Turns bytes into base64 or lowercase hex text and back again. The string_view encoders
 * reinterpret their characters as bytes and hand them to the span versions. The decoders build
 * their output in a local vector and return it only when the whole text is valid, so a failure
 * yields an error and no partial bytes. The two base64 decoders share one digit table but differ
 * in alphabet and in how they treat padding.
 */
#include "text/encoding.h"

#include "base/format.h"

namespace velkora::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The offset counts from zero into the encoded text, not into the decoded bytes.
Error corrupt(std::size_t at) {
  return Errorf("illegal base64 data at input byte %d", at);
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits, then cuts them into four 6-bit digits: "Man" gives 19, 22,
    // 5, 46, which is "TWFu".
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero, so "M" gives digits 19 and 16, written "TQ==".
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  // Points at the start of the incomplete group: 6 characters report byte 4.
  if (text.size() % 4 != 0) return Fail(corrupt(text.size() / 4 * 4));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Elsewhere '=' falls through to digitOf, which refuses it.
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pads;
        continue;
      }
      // After a pad only another pad may follow, so "TQ=A" fails at byte 3.
      if (pads > 0) return Fail(corrupt(i + k));
      d[k] = digitOf(c);
      if (d[k] < 0) return Fail(corrupt(i + k));
    }
    if (pads == 1 && text[i + 3] != '=') return Fail(corrupt(i + 2));
    const std::uint32_t v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Bits below the last digit must be zero, or two texts would give one value.
    if ((pads == 2 && (d[1] & 0x0F)) || (pads == 1 && (d[2] & 0x03))) {
      // Points at the last real digit: "TR==" has R = 17, whose low four bits are 1, so byte 1 is
      // reported.
      return Fail(corrupt(i + 3 - pads));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> Base64URLDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c == '-') return 62;
    if (c == '_') return 63;
    // Must come before digitOf, which would accept both. '=' gets -1 there, so padded text is
    // refused.
    if (c == '+' || c == '/') return -1;
    return digitOf(c);
  };
  // A single leftover digit carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(corrupt(text.size() - 1));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int d = digit(text[i]);
    if (d < 0) return Fail(corrupt(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written, so acc stays small however long the text is. For
      // "TWE", 'M' leaves 4 bits holding 6, and the next digit completes 'a'.
      acc &= (1u << bits) - 1;
    }
  }
  // Bits below the last digit must be zero, or two texts would give one value.
  if (acc != 0) return Fail(corrupt(text.size() - 1));
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                 data.size()));
}

Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair: for "0g" that is "g".
      return Fail(Errorf("encoding/hex: invalid byte: %q", text.substr(hi < 0 ? i : i + 1, 1)));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velkora::text
