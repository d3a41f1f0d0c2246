// Windows reports directory changes only asynchronously (and updates a
// file's recorded size and time lazily), which cannot promise that a write
// that has returned is seen by the next look. Callers go without the watch.
#include "platform/file_changes.h"

namespace vira::platform {

Result<FileChanges> FileChanges::Watch(const std::string&, std::vector<std::string>) {
  return Failf("file change notification is not available on Windows");
}

bool FileChanges::Changed() { return true; }

bool FileChanges::Quiet() const { return false; }

}  // namespace vira::platform
