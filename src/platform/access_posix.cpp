#include "platform/access.h"

namespace vira::platform {

// No per-user access list to replace: every caller sets the mode its file
// or directory needs (0600, 0700, 0711), and those modes are the protection
// the rest of the system relies on.
Result<void> RestrictToCurrentUser(const std::string&) { return Ok(); }

}  // namespace vira::platform
