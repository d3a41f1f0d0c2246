// Operating-system failures as errors, with the errno kept as a detail.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vira {

// The detail of every error made here.
struct SysError {
  int code;  // errno; on Windows the nearest errno to the system's error
  // The system's own error number where it has one besides errno (Windows'
  // GetLastError), so that callers can tell apart what errno merges; else 0.
  unsigned long system_code = 0;
};

// "op path: reason", e.g. "open /x/y: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int code);

// "op: reason".
Error SyscallError(std::string_view op, int code);

// The system's text for an errno, lower case ("no such file or directory").
std::string ErrnoText(int code);

// True when err wraps a SysError with this errno.
bool IsErrno(const Error& err, int code);

// True when err wraps ENOENT.
bool IsNotExist(const Error& err);

// True when err wraps a failure of the host rather than of the name asked
// for: no space or inodes left, a quota, no descriptors or memory, an I/O
// error, a read-only file system, or no permission.
bool IsHostFault(const Error& err);

}  // namespace vira
