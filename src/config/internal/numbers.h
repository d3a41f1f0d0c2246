// Base-10 integer parsing with Go's strconv.ParseInt rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vira::config {

// An optional "+" or "-", then one or more decimal digits; nothing else.
// Errors: "parsing %q: invalid syntax", "parsing %q: value out of range".
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace vira::config
