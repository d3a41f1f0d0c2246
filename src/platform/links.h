// Symbolic links and recursive removal.
#pragma once

#include <string>

#include "base/error.h"

namespace vira::platform {

// Creates a symbolic link at path whose target is the text target.
// Error: "symlink <target> <path>: <reason>".
Result<void> Symlink(const std::string& target, const std::string& path);

// The target text of the symbolic link at path. Error: "readlink <path>: <reason>".
Result<std::string> ReadLink(const std::string& path);

// Deletes path and everything below it without following symbolic links; a
// missing path is success. Error: "unlinkat <path>: <reason>" and similar.
Result<void> RemoveAll(const std::string& path);

}  // namespace vira::platform
