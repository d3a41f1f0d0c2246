// The walk up a path that MakeDirAll does on every system before it creates
// anything.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace vira::platform::internal {

// The directories of clean (a CleanPath result) that do not exist yet,
// shallowest first, looking no higher than its first root_length bytes (the
// volume's root, which is never made). A loop over end offsets into one
// string, never a call per level on the stack. Errors read "mkdir <dir>:
// ...": ENOTDIR for an entry that is no directory, and any query failure
// other than a missing entry (a name too long, a parent not searchable),
// since creation would fail as well.
Result<std::vector<std::string>> MissingDirs(const std::string& clean, size_t root_length);

}  // namespace vira::platform::internal
