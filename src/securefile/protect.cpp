#include "securefile/securefile.h"

namespace vira::securefile {

// POSIX has no per-user access list to replace: every caller sets the mode
// its file or directory needs (0600, 0700, 0711), and those modes are the
// protection the rest of the system relies on. Nothing to do here.
Result<void> Protect(const std::string&) { return Ok(); }

}  // namespace vira::securefile
