/*
 * Decodes unpadded URL-safe base64 by shifting 6 bits per character into an accumulator and taking
 * out a byte whenever 8 are there.
 */
#include "base/decoding.h"

#include <array>

namespace vira {

namespace {

constexpr std::array<signed char, 256> kBase64URLValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}();

}  // namespace

std::optional<std::vector<unsigned char>> Base64URLDecode(std::string_view text) {
  // One character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = kBase64URLValues[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // "QQ" decodes to 0x41 with four zero bits left; "QR" leaves a 1 there and is refused.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace vira
