/*
 * Makes a path absolute, consulting the current directory only when it is relative.
 */
#include "base/path.h"
#include "platform/platform.h"

namespace vira::platform {

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  VIRA_TRY(std::string dir, CurrentDir());
  return ResolvePath(dir, path);
}

}  // namespace vira::platform
