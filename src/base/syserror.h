// Operating-system failures as errors, with the errno kept as a detail.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vira {

// The detail of every error made here.
struct SysError {
  int code;  // errno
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

}  // namespace vira
