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

}  // namespace vira
