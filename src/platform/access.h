// Access lists: who besides the owner may open a file or directory.
#pragma once

#include <string>

#include "base/error.h"

namespace vira::platform {

// Leaves the current user alone with access to path. On Windows this
// replaces path's access list by a protected one (nothing inherited from
// the parent flows in any more) holding a single entry: full access for
// the user the process runs as, read anew on every call. Owner, group and
// audit list stay. Errors are the system's, unwrapped, for callers to put
// in context; a descriptor without an access list is ERROR_OBJECT_NOT_FOUND.
// On POSIX the modes callers set are the protection, and this changes
// nothing.
Result<void> RestrictToCurrentUser(const std::string& path);

}  // namespace vira::platform
