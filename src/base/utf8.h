// UTF-8 checks used by quoting, JSON escaping and name rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace vira {

// The length (1 to 4) of the valid UTF-8 sequence at the start of text, or 0
// when it is not valid (overlong forms and surrogates are invalid).
size_t ValidUTF8SequenceLength(std::string_view text);

// Decodes the valid sequence at the start of text (see above); the code point.
char32_t DecodeUTF8(std::string_view text, size_t length);

bool ValidUTF8(std::string_view text);

// Passed by ForEachRune for a byte that begins no valid sequence.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Calls f(bytes, rune) for each character of text in order: a valid UTF-8
// sequence with its code point, or a single byte with kInvalidRune. The
// escapers of the log, of quoted messages and of YAML share this walk.
template <class F>
void ForEachRune(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = ValidUTF8SequenceLength(text.substr(i));
    if (n == 0) {
      f(text.substr(i, 1), kInvalidRune);
      ++i;
    } else {
      f(text.substr(i, n), DecodeUTF8(text.substr(i), n));
      i += n;
    }
  }
}

}  // namespace vira
