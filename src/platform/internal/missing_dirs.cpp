/*
 * Walks up from the full path to the nearest existing directory, recording where missing elements
 * end, then cuts out their paths.
 */
#include "platform/internal/missing_dirs.h"

#include <cerrno>

#include "base/syserror.h"
#include "platform/platform.h"

namespace vira::platform::internal {

Result<std::vector<std::string>> MissingDirs(const std::string& clean, size_t root_length) {
  // 0 ends the walk: in "C:/a" the slash at 2 lies inside the root of length 3.
  auto parent_end = [&](size_t end) -> size_t {
    size_t slash = clean.rfind('/', end - 1);
    return slash == std::string::npos || slash < root_length ? 0 : slash;
  };
  std::vector<size_t> missing;  // ends of the elements to create, deepest first
  for (size_t end = clean.size(); end > root_length && (missing.empty() || end < missing.back());
       end = parent_end(end)) {
    const std::string dir = clean.substr(0, end);
    auto type = Stat(dir);
    if (type) {
      if (*type != FileType::kDirectory) return Fail(PathError("mkdir", dir, ENOTDIR));
      break;
    }
    if (!IsErrno(type.error(), ENOENT)) return Fail(PathError("mkdir", dir, As<SysError>(type.error())->code));
    missing.push_back(end);
  }
  std::vector<std::string> dirs;
  // With only "a" present, "a/b/c" records 5 then 3; reversed, "a/b" precedes "a/b/c", so parents
  // are made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) dirs.push_back(clean.substr(0, *it));
  return dirs;
}

}  // namespace vira::platform::internal
