// Path and text helpers of the config package (lexical path arithmetic
// itself lives in base/path.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path.h"

namespace vira::config {

// path made absolute against the process's current directory, cleaned.
// Error: "getwd: %s" when the current directory is unknown.
Result<std::string> AbsPath(std::string_view path);

// Drops white space at both ends, as Go's strings.TrimSpace: ASCII blank, \t,
// \n, \v, \f, \r and the Unicode spaces U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view TrimSpace(std::string_view text);

}  // namespace vira::config
