/*
 * Turns a path into a cleaned absolute one, asking for the current directory only when the path is
 * relative.
 */
#include "config/internal/path.h"

#include <cerrno>
#include <vector>

#include "base/syserror.h"
#include "platform/platform.h"

namespace vira::config {

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  VIRA_TRY(std::string dir, platform::CurrentDir());
  return JoinPath(dir, path);
}

}  // namespace vira::config
