/*
 * Reads the process's descriptor limits and writes them back with the soft one set to the hard
 * one, which needs no privilege.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <cerrno>

#include "base/syserror.h"

namespace vira::platform {

Result<void> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(SyscallError("getrlimit", errno));
  if (limit.rlim_cur == limit.rlim_max) return Ok();
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(SyscallError("setrlimit", errno));
  return Ok();
}

}  // namespace vira::platform
