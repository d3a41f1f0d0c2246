/*
 * Carries out file replacement, mode changes, temporary names and file locks with direct system
 * calls, turning a failed call's errno into an error. Temporary files and directories share one
 * retry loop that draws random names until an exclusive create succeeds; their modes are then set
 * again, and a failure there removes the new entry.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/syserror.h"

namespace vira::platform {

namespace {

// Splits the text only: "/x/y" gives "/x", "/y" gives "/", and a bare "y" gives "." so that
// SyncDir still has a directory to open.
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr int kTempAttempts = 10000;

}  // namespace

Result<void> SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", dir, errno));
  return Ok();
}

// An error from SyncDir comes after the rename has taken effect, so failure does not mean that the
// target is unchanged. The contents of the source file are not flushed here.
Result<void> ReplaceFile(const std::string& from, const std::string& to) {
  VIRA_CHECK(Rename(from, to));
  return SyncDir(DirName(to));
}

Result<void> SetMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

namespace {

// Makes dir/<prefix><random decimal><suffix> with create, which returns 0 or
// an errno; a name that exists already is tried again with another number.
// op names the call in errors.
template <typename Create>
Result<std::string> createUniquelyNamed(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                        std::string_view op, Create create) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string path = dir + "/" + prefix + RandomDecimal() + suffix;
    int err = create(path);
    if (err == 0) return path;
    // Only a clash is worth another number; a missing dir, say, would fail the same way each time.
    if (err != EEXIST) return Fail(PathError(op, path, err));
  }
  return Fail(PathError(op, dir + "/" + prefix + "*" + suffix, EEXIST));
}

}  // namespace

Result<TempFile> CreateTempFile(const std::string& dir, const std::string& prefix, mode_t mode,
                                const std::string& suffix) {
  UniqueFd fd;
  VIRA_TRY(std::string path, createUniquelyNamed(dir, prefix, suffix, "open", [&](const std::string& p) {
             fd = UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
             return fd.valid() ? 0 : errno;
           }));
  // The open cut mode by the umask: 0666 under 022 left 0644, and this restores 0666.
  if (::fchmod(fd.get(), mode) != 0) {
    // Kept before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return Fail(PathError("chmod", path, err));
  }
  return TempFile{std::move(fd), std::move(path)};
}

Result<std::string> CreateTempDir(const std::string& dir, const std::string& prefix, mode_t mode) {
  VIRA_TRY(std::string path, createUniquelyNamed(dir, prefix, "", "mkdir", [&](const std::string& p) {
             return ::mkdir(p.c_str(), mode) == 0 ? 0 : errno;
           }));
  if (::chmod(path.c_str(), mode) != 0) {
    int err = errno;
    ::rmdir(path.c_str());
    return Fail(PathError("chmod", path, err));
  }
  return path;
}

namespace {

// Sets or clears (F_UNLCK) the open-file-description lock on the first byte
// of fd, without waiting; 0 or the errno.
int setFileLock(int fd, short type) {
  // The braces also zero l_pid, which F_OFD_SETLK requires; otherwise the call fails with EINVAL.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

}  // namespace

Result<void> TryLockFile(int fd) {
  if (int err = setFileLock(fd, F_WRLCK); err != 0) {
    // POSIX lets a refused lock report either EAGAIN or EACCES, so both count as held elsewhere.
    if (err == EAGAIN || err == EACCES || err == EWOULDBLOCK)
      return Fail(Error::Kind(LockHeld{}, "lock file: " + ErrnoText(err)));
    return Fail(SyscallError("lock file", err));
  }
  return Ok();
}

Result<void> UnlockFile(int fd) {
  if (int err = setFileLock(fd, F_UNLCK); err != 0) return Fail(SyscallError("unlock file", err));
  return Ok();
}

}  // namespace vira::platform
