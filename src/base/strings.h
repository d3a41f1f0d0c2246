// Small text helpers that several packages share.
#pragma once

#include <string_view>

namespace vira {

// True for the code points Unicode gives the White_Space property.
bool IsUnicodeSpace(char32_t c);

// text without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 are not white space and stop the trimming.
std::string_view TrimSpace(std::string_view text);

// a and b equal when ASCII letters are compared without their case (header
// names, tokens, Windows' device names); other bytes compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

// The value of digits, a run of ASCII decimal digits that the caller has
// already checked, at most 9 of them so that it fits an int.
int DigitsValue(std::string_view digits);

}  // namespace vira
