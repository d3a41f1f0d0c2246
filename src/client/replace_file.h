// Files the client writes for the user: replaced whole, never seen half
// written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace vira::client {

// Replaces the content of path with text: a temporary file beside it with
// exactly `mode`, flushed, then moved over path in one step. The directory
// must exist. Errors are the platform's ("open <path>: ...", "rename ...").
Result<void> WriteReplacing(const std::string& path, std::string_view text, mode_t mode);

}  // namespace vira::client
