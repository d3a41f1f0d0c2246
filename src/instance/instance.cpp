#include "instance/instance.h"

#include <cerrno>
#include <vector>

#include "base/io.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::instance {

const Error ErrDataDirectoryInUse = Error::Sentinel("vira data directory is already in use");

namespace {

constexpr mode_t kLockFileMode = 0600;

// The process ID is only for people looking at the file, so the lock counts
// whatever happens here.
void recordHolder(int fd) {
  if (!platform::TruncateFile(fd)) return;
  if (!platform::FdWriter(fd).Write(std::to_string(platform::ProcessID()) + "\n")) return;
  (void)platform::SyncFile(fd);
}

}  // namespace

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
  }
  return *this;
}

Lock::~Lock() { (void)Close(); }

Result<void> Lock::Close() {
  if (!file_.valid()) return Ok();
  std::vector<Error> errors;
  if (auto released = platform::UnlockFile(file_.get()); !released)
    errors.push_back(Error::Join({Error("release instance lock"), released.error()}));
  if (file_.Reset() != 0) errors.push_back(PathError("close", path_, errno));
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors.front());
  return Fail(Error::Join(std::move(errors)));
}

Result<Lock> Acquire(const std::string& path) {
  auto file = platform::OpenOrCreateFile(path, kLockFileMode);
  if (!file) return Failf("open instance lock: {}", file.error());
  // The file is truncated only with the lock held, so a refused start leaves
  // the holder's process ID in place; returning closes the file.
  if (auto locked = platform::TryLockFile(file->get()); !locked) {
    if (As<platform::LockHeld>(locked.error())) return Failf("{}: {}", ErrDataDirectoryInUse, path);
    return Failf("acquire instance lock: {}", locked.error());
  }
  recordHolder(file->get());
  return Lock(std::move(*file), path);
}

}  // namespace vira::instance
