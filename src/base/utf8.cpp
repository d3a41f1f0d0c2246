/*
 * Validation goes from lead byte to continuation bytes to the decoded value, and a result of 0
 * means empty or invalid text. The decoder does no checking of its own, so its length and bytes
 * must already have passed the earlier steps.
 */
#include "base/utf8.h"

namespace vira {

size_t ValidUTF8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  char32_t min;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xc0) != 0x80) return 0;
  char32_t cp = DecodeUTF8(text, n);
  // Bit patterns alone still admit overlong forms, surrogates and values past the last code point:
  // e0 80 80 decodes to 0, below min 0x800, and f4 90 80 80 to 0x110000.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

char32_t DecodeUTF8(std::string_view text, size_t length) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

bool ValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = ValidUTF8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace vira
