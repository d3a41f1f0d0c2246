/*
 * Creates, reads and recursively deletes file system entries without following the links it meets.
 * RemoveAll handles the top path by name and passes an open directory to RemoveContents, which
 * works relative to that descriptor and calls itself for each subdirectory, so contents go before
 * the directory holding them. Path strings built along the way serve only the error messages.
 */
#include "platform/links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/syserror.h"
#include "platform/fd.h"

namespace vira::platform {

Result<void> Symlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    // Saved first, since building the message may allocate and change errno.
    int err = errno;
    return Fail(Error::Kind(SysError{err}, "symlink " + target + " " + path + ": " + ErrnoText(err)));
  }
  return Ok();
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    // readlink cuts a long target short without an error, so a full buffer proves nothing: a
    // 256-byte target fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

// Removes everything inside the directory open as dirfd (whose path is path).
Result<void> RemoveContents(int dirfd, const std::string& path) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and dirfd
  // stays usable for the deletions below.
  int fd = ::dup(dirfd);
  if (fd < 0) return Fail(PathError("dup", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("opendir", path, err));
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is directory
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type; the entry itself is then examined, so a link to a
    // directory still counts as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  ::closedir(dir);
  // Deleting starts only after the listing is closed, because removing entries during readdir may
  // disturb what it returns.
  for (const auto& [name, is_dir] : entries) {
    std::string child = path + "/" + name;
    if (is_dir) {
      // O_NOFOLLOW makes this fail if the entry was replaced by a link since it was listed.
      UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return Fail(PathError("open", child, errno));
      VIRA_CHECK(RemoveContents(sub.get(), child));
    }
    if (::unlinkat(dirfd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return Fail(PathError("unlinkat", child, errno));
  }
  return Ok();
}

}  // namespace

Result<void> RemoveAll(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a directory skips the branch below and is simply
  // unlinked.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    VIRA_CHECK(RemoveContents(fd.get(), path));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlinkat", path, errno));
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlinkat", path, errno));
  return Ok();
}

}  // namespace vira::platform
