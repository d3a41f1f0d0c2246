// File-system services on POSIX: entry types, directories with exact modes,
// and the small open-file operations the storage packages need.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/syserror.h"
#include "platform/platform.h"

namespace vira::platform {

namespace {

FileType TypeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileType::kRegular;
  if (S_ISDIR(st.st_mode)) return FileType::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileType::kSymlink;
  return FileType::kOther;
}

}  // namespace

Result<FileType> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return TypeOf(st);
}

Result<FileType> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return TypeOf(st);
}

Result<void> MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Fail(PathError("mkdir", path, errno));
  // mkdir(2) applies the umask; the mode asked for is the mode wanted.
  return SetMode(path, mode);
}

Result<void> MakeDirAll(const std::string& path, mode_t mode) {
  const std::string clean = CleanPath(path);
  if (auto type = Stat(clean)) {
    if (*type == FileType::kDirectory) return Ok();
    return Fail(PathError("mkdir", clean, ENOTDIR));
  }
  const std::string parent = DirPath(clean);
  if (parent != clean) VIRA_CHECK(MakeDirAll(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it since the Stat above; that is success.
    if (auto type = Lstat(clean); type && *type == FileType::kDirectory) return Ok();
    return Fail(PathError("mkdir", clean, err));
  }
  return SetMode(clean, mode);
}

Result<UniqueFd> OpenOrCreateFile(const std::string& path, mode_t mode) {
  // Exclusive creation first, so that only a file made here gets its mode set.
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.valid()) {
      if (::fchmod(fd.get(), mode) != 0) return Fail(PathError("chmod", path, errno));
      return fd;
    }
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno != ENOENT) return Fail(PathError("open", path, errno));
    // Deleted between the two opens: try to create it again.
  }
}

Result<void> SetFileMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return Fail(SyscallError("chmod", errno));
  return Ok();
}

Result<void> SyncFile(int fd) {
  if (::fsync(fd) != 0) return Fail(SyscallError("sync", errno));
  return Ok();
}

Result<void> TruncateFile(int fd) {
  if (::ftruncate(fd, 0) != 0) return Fail(SyscallError("truncate", errno));
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(SyscallError("seek", errno));
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return Ok();
}

long ProcessID() { return static_cast<long>(::getpid()); }

}  // namespace vira::platform
