// Field checks shared by the metadata and manifest rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace vira::release {

// Exactly n characters, each a digit or a to f.
bool IsLowerHex(std::string_view text, size_t n);

// One or more lowercase ASCII letters or digits.
bool IsLowerAlnum(std::string_view text);

// Non-empty and unchanged by trimming Unicode white space from both ends.
bool IsTrimmedNonEmpty(std::string_view text);

// Non-empty, trimmed, and free of NUL, carriage return and line feed: the rule
// for theme names and dirty sources.
bool IsCleanName(std::string_view text);

}  // namespace vira::release
