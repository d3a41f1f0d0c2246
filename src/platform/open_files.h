// How many files and sockets the process may hold open at once.
#pragma once

#include "base/error.h"

namespace vira::platform {

// Lets the process open as many files and sockets as the system allows it.
// The service holds one socket per connection, and a default soft limit
// (often 1024, kept low for programs that still use select) would cap it
// near a thousand connections however high the administrator set the hard
// limit. On POSIX this raises the soft RLIMIT_NOFILE to the hard one; where
// the system has no such per-process cap there is nothing to do. Child
// processes inherit the raised limit. Error: "setrlimit: <reason>" and
// similar.
Result<void> RaiseOpenFileLimit();

}  // namespace vira::platform
