// Small text helpers that several packages share.
#pragma once

#include <string_view>

namespace vira {

// True for the code points Unicode gives the White_Space property.
bool IsUnicodeSpace(char32_t c);

// text without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 are not white space and stop the trimming.
std::string_view TrimSpace(std::string_view text);

}  // namespace vira
