#include "securefile/securefile.h"

#include "platform/access.h"

namespace vira::securefile {

// The platform's access list for the current user alone: on Windows the
// one restriction that counts, on POSIX nothing beyond the callers' modes.
Result<void> Protect(const std::string& path) { return platform::RestrictToCurrentUser(path); }

}  // namespace vira::securefile
