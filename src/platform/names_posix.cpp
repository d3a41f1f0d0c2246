/*
 * Answers true without reading the element, so callers need no platform check.
 */
#include "platform/names.h"

namespace vira::platform {

bool IsPlainName(std::string_view) { return true; }

}  // namespace vira::platform
