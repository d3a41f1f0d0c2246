// File-system services on POSIX: entry types, directories with exact modes,
// and the small open-file operations the storage packages need.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/path.h"
#include "base/syserror.h"
#include "platform/internal/missing_dirs.h"
#include "platform/platform.h"

namespace vira::platform {

namespace {

FileType TypeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileType::kRegular;
  if (S_ISDIR(st.st_mode)) return FileType::kDirectory;
  // Only a lookup that does not follow links gets here: LstatInfo can yield kSymlink, StatInfo
  // reports the link's target instead.
  if (S_ISLNK(st.st_mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  using namespace std::chrono;
  // Both parts are summed before the cast, so the fraction survives: 5 s and 250000000 ns give
  // 5.25 s, cut to the clock's own tick.
  auto modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return FileInfo{TypeOf(st), static_cast<int64_t>(st.st_size), modified};
}

}  // namespace

// A dangling link succeeds here as kSymlink, while Stat fails on it with ENOENT.
Result<FileType> Lstat(const std::string& path) {
  VIRA_TRY(FileInfo info, LstatInfo(path));
  return info.type;
}

Result<FileType> Stat(const std::string& path) {
  VIRA_TRY(FileInfo info, StatInfo(path));
  return info.type;
}

Result<FileInfo> LstatInfo(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> StatInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return InfoOf(st);
}

// Describes the file that is open, even if path has since been renamed or replaced; path serves
// only the error message.
Result<FileInfo> FileInfoOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  return InfoOf(st);
}

Result<LookupDir> LookupDir::Open(const std::string& path) {
  // O_PATH: lookups need only search permission, as a path walk does.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  // Later lookups start from this descriptor, so they stay in the same directory even if it is
  // renamed; path_ is then just text for errors.
  return LookupDir(path, std::move(fd));
}

// Only the last component of rel is kept from being followed; a link in a directory before it is
// resolved as usual.
Result<FileInfo> LookupDir::LstatInfo(std::string_view rel) const {
  // The name is made NUL-terminated on the stack: this is on the path of
  // every asset HEAD, where a heap copy would cost more than the lookup saves.
  char small[256];
  // Declared outside the branch because name may point into it until fstatat returns.
  std::string large;
  const char* name = small;
  // Strictly less, to leave room for the NUL: 255 bytes fit the array, 256 go to the heap.
  if (rel.size() < sizeof small) {
    rel.copy(small, rel.size());
    small[rel.size()] = '\0';
  } else {
    large.assign(rel);
    name = large.c_str();
  }
  struct stat st {};
  if (::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(PathError("lstat", path_ + "/" + std::string(rel), errno));
  return InfoOf(st);
}

Result<UniqueFd> OpenRead(const std::string& path, OpenOptions options) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  // Without this flag, opening a FIFO for reading waits until a writer appears.
  if (options.non_blocking) flags |= O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  return fd;
}

// Walks rel one component at a time, each opened relative to the directory before it, so no link
// below root is followed. For "a/b.txt" the first round opens "a" and sets start to 2; the second
// finds no slash and opens "b.txt" as the file. root itself may be a link.
Result<UniqueFd> OpenReadBeneath(const std::string& root, std::string_view rel) {
  const std::string full = root + "/" + std::string(rel);
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(PathError("open", root, errno));
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    std::string name(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // An empty name covers an empty rel and a leading, doubled or trailing slash; ".." would climb
    // out of root.
    if (name.empty() || name == "." || name == "..") return Fail(PathError("open", full, EINVAL));
    if (slash == std::string_view::npos) {
      // O_NONBLOCK keeps a FIFO from hanging the open before the type check below can refuse it.
      UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd.valid()) return Fail(PathError("open", full, errno));
      // Checked on the descriptor, not the path, so the file judged is the one returned.
      VIRA_TRY(FileInfo info, FileInfoOf(fd.get(), full));
      if (info.type != FileType::kRegular) return Failf("open {}: not a regular file", full);
      return fd;
    }
    // O_NOFOLLOW refuses a link here, O_DIRECTORY anything else that is no
    // directory; Linux says ENOTDIR for both, and a link is told apart so
    // that the message says what was found.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // Saved first, since fstatat may overwrite errno.
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return Fail(PathError("open", full, err));
    }
    // The assignment closes the parent, so at most two directories are open at once.
    dir = std::move(next);
    start = slash + 1;
  }
}

Result<FILE*> OpenReadStream(const std::string& path) {
  // The "e" sets close-on-exec, as O_CLOEXEC does elsewhere here. The caller owns the stream and
  // must fclose it.
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return Fail(PathError("open", path, errno));
  return file;
}

Result<UniqueFd> OpenDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  return fd;
}

Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  // open(2) applies the umask; the mode asked for is the mode wanted.
  if (::fchmod(fd.get(), mode) != 0) {
    // Kept because closing and unlinking can change errno. Removing the file is right only because
    // O_EXCL proved that this call made it.
    int err = errno;
    fd.Reset();
    ::unlink(path.c_str());
    return Fail(PathError("chmod", path, err));
  }
  return fd;
}

// An existing file at `to` is replaced atomically; Link, by contrast, fails with EEXIST.
Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return Fail(Error::Kind(SysError{err}, "rename " + from + " " + to + ": " + ErrnoText(err)));
  }
  return Ok();
}

Result<void> Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(PathError("link", to, errno));
  return Ok();
}

// Flushes the whole file system that holds fd, not just that file.
Result<void> SyncFileSystem(int fd) {
  if (::syncfs(fd) != 0) return Fail(SyscallError("syncfs", errno));
  return Ok();
}

Result<void> MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Fail(PathError("mkdir", path, errno));
  // mkdir(2) applies the umask; the mode asked for is the mode wanted.
  return SetMode(path, mode);
}

Result<void> MakeDirAll(const std::string& path, mode_t mode) {
  const std::string clean = CleanPath(path);
  VIRA_TRY(std::vector<std::string> missing, internal::MissingDirs(clean, clean.starts_with('/') ? 1 : 0));
  // Parents have to come before their children in this list, as mkdir creates a single level.
  for (const std::string& dir : missing) {
    if (::mkdir(dir.c_str(), mode) != 0) {
      int err = errno;
      // Someone else may have made it since it was looked at; that is success.
      if (auto type = Lstat(dir); type && *type == FileType::kDirectory) continue;
      return Fail(PathError("mkdir", dir, err));
    }
    VIRA_CHECK(SetMode(dir, mode));
  }
  return Ok();
}

// PATH_MAX counts the terminating NUL, so 4096 leaves 4095 usable bytes; NAME_MAX below does not
// count it.
size_t MaxPathBytes() { return PATH_MAX - 1; }

size_t MaxNameBytes() { return NAME_MAX; }

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be zero before each call, hence the second reset after the string work in the loop.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Taken before closedir, which may change it.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  // readdir promises no order; sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// False means that this call removed nothing: the directory has entries or was already gone. Other
// failures are errors.
Result<bool> RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
  return Fail(PathError("remove", path, errno));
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
    // No O_CREAT here, so an existing file is opened with its mode untouched. fd was empty, so the
    // assignment closes nothing and errno still belongs to this open.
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

Result<void> SetFileMode(int fd, mode_t mode, const std::string& path) {
  if (::fchmod(fd, mode) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

Result<void> SyncFile(int fd) {
  if (::fsync(fd) != 0) return Fail(SyscallError("sync", errno));
  return Ok();
}

Result<void> SyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(PathError("sync", path, errno));
  return Ok();
}

Result<void> TruncateFile(int fd) {
  if (::ftruncate(fd, 0) != 0) return Fail(SyscallError("truncate", errno));
  // Truncating leaves the offset where it was: after 100 bytes written, the next write would start
  // at 100 behind a gap of zeros.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(SyscallError("seek", errno));
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return Ok();
}

Result<std::string> CurrentDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it doubles from 4096 to 8192 and so on; any other
    // error ends the loop.
    if (errno != ERANGE) return Fail(SyscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

long ProcessID() { return static_cast<long>(::getpid()); }

Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PathError("statfs", path, errno));
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes. The cast makes the product 64-bit.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace vira::platform
