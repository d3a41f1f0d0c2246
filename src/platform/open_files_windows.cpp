#include "platform/open_files.h"

namespace vira::platform {

// Windows has no per-process soft cap to lift: sockets and file handles are
// bounded by memory, and the C runtime's own descriptor table is fixed.
Result<void> RaiseOpenFileLimit() { return Ok(); }

}  // namespace vira::platform
