/*
 * TrimSpace decodes one UTF-8 character at a time from either end and asks IsUnicodeSpace about
 * it, returning a narrower view of the caller's bytes, while EqualFold and DigitsValue go byte by
 * byte and know only ASCII.
 */
#include "base/strings.h"

#include <algorithm>

#include "base/utf8.h"

namespace vira {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t n = ValidUTF8SequenceLength(text);
    if (n == 0 || !IsUnicodeSpace(DecodeUTF8(text, n))) break;
    text.remove_prefix(n);
  }
  // The last sequence starts at most 4 bytes from the end; the shortest valid
  // suffix is the whole last character.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // For a text ending in U+3000 (E3 80 80), tails of 1 and 2 bytes begin inside the character
    // and do not match; the tail of 3 does.
    for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
      std::string_view tail = text.substr(text.size() - n);
      if (ValidUTF8SequenceLength(tail) != n) continue;
      if (IsUnicodeSpace(DecodeUTF8(tail, n))) {
        text.remove_suffix(n);
        trimmed = true;
      }
      break;
    }
  }
  return text;
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

int DigitsValue(std::string_view digits) {
  int v = 0;
  // "42" goes 0, 4, 4 * 10 + 2 = 42; an empty run gives 0.
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

}  // namespace vira
