// Path helpers of the config package (lexical path arithmetic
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

}  // namespace vira::config
