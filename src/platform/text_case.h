// The system's Unicode case data, which vira does not carry a copy of.
#pragma once

namespace vira::platform {

// The simple (one code point to one) lower-case mapping of cp as the system
// knows it; cp itself when it has none or the data is missing. Callers that
// must not depend on the system's tables map those code points themselves.
char32_t LowerCodePoint(char32_t cp);

}  // namespace vira::platform
