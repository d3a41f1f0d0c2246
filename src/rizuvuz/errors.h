// The two classified errors of the command line, which decide the exit code.
#pragma once

#include <fmt/format.h>

#include "base/error.h"

namespace vira::rizuvuz {

// Detail of an error that carries the process exit code. Its message is the
// message of the error it classifies, and it wraps that error, so callers can
// still test for the underlying cause.
struct exitError {
  int code;
};

Error WithExitCode(int code, const Error& err);

// Usage errors exit with 2, runtime errors with 1.
template <class... Args>
Error usageError(fmt::format_string<Args...> format, Args&&... args) {
  return WithExitCode(2, Errorf(format, std::forward<Args>(args)...));
}
template <class... Args>
Error runtimeError(fmt::format_string<Args...> format, Args&&... args) {
  return WithExitCode(1, Errorf(format, std::forward<Args>(args)...));
}

// The outermost error in err's chain that carries an exit code, or null.
const Error* FindExitError(const Error& err, Error* storage);

}  // namespace vira::rizuvuz
