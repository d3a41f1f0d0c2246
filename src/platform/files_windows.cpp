// File-system services on Windows: entry types, directories, and the small
// open-file operations the storage packages need, over the wide-character
// API. Paths arrive as UTF-8 with either separator; descriptors are the C
// runtime's, over handles opened here.
//
// Modes: Windows has no permission bits. A mode decides only the read-only
// attribute (set when the owner may not write); every mode vira uses leaves
// files writable, and access lists (access.h) do the restricting.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/syserror.h"
#include "platform/internal/missing_dirs.h"
#include "platform/internal/win32.h"
#include "platform/internal/win32_handle.h"
#include "platform/platform.h"

namespace vira::platform {

using internal::AdoptHandle;
using internal::HandleOf;
using internal::kShareAll;
using internal::UniqueHandle;
using internal::WidePath;
using internal::WinPathError;
using internal::WinSyscallError;

namespace internal {

Result<UniqueFd> AdoptHandle(UniqueHandle handle, int flags, std::string_view op, std::string_view path) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY);
  if (fd < 0) return Fail(PathError(op, path, errno));
  handle.Release();
  return UniqueFd(fd);
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace internal

namespace {

constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY;

bool ownerMayWrite(mode_t mode) { return (mode & 0200) != 0; }

// The read-only attribute a mode asks for, applied to attrs.
DWORD withMode(DWORD attrs, mode_t mode) {
  attrs = ownerMayWrite(mode) ? attrs & ~kReadOnly : attrs | kReadOnly;
  return attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
}

std::chrono::system_clock::time_point timeOf(FILETIME ft) {
  using namespace std::chrono;
  // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
  constexpr int64_t kEpochDifference = 116444736000000000;
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochDifference;
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ticks * 100)));
}

bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

Result<FileInfo> infoOfHandle(HANDLE h, std::string_view op, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Fail(WinPathError(op, path, ::GetLastError()));
  FileInfo out;
  out.modified = timeOf(info.ftLastWriteTime);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && isLinkTag(tag.ReparseTag)) {
      out.type = FileType::kSymlink;
      return out;
    }
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.type = FileType::kDirectory;
  } else if (::GetFileType(h) == FILE_TYPE_DISK) {
    out.type = FileType::kRegular;
    out.size = static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  }
  return out;
}

// Opens path for its attributes only; follow decides whether a final link
// is followed.
Result<UniqueHandle> openForQuery(const std::string& path, bool follow, std::string_view op) {
  VIRA_TRY(std::wstring wide, WidePath(op, path));
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return Fail(WinPathError(op, path, ::GetLastError()));
  return h;
}

Result<FileInfo> query(const std::string& path, bool follow, std::string_view op) {
  VIRA_TRY(UniqueHandle h, openForQuery(path, follow, op));
  return infoOfHandle(h.get(), op, path);
}

Result<UniqueFd> openFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags, int crt_flags) {
  VIRA_TRY(std::wstring wide, WidePath("open", path));
  UniqueHandle h(::CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr));
  if (!h.valid()) return Fail(WinPathError("open", path, ::GetLastError()));
  return AdoptHandle(std::move(h), crt_flags, "open", path);
}

// The length of the part of a cleaned path that names its volume's root
// ("C:/", "//server/share/", or a bare "/"); 0 for a relative path.
size_t rootLength(const std::string& clean) {
  if (clean.size() >= 3 && clean[1] == ':' && clean[2] == '/') return 3;
  if (clean.starts_with("//")) {
    size_t server_end = clean.find('/', 2);
    if (server_end == std::string::npos) return 0;
    size_t share_end = clean.find('/', server_end + 1);
    return share_end == std::string::npos ? clean.size() : share_end + 1;
  }
  return clean.starts_with("/") ? 1 : 0;
}

}  // namespace

Result<FileType> Lstat(const std::string& path) {
  VIRA_TRY(FileInfo info, LstatInfo(path));
  return info.type;
}

Result<FileType> Stat(const std::string& path) {
  VIRA_TRY(FileInfo info, StatInfo(path));
  return info.type;
}

Result<FileInfo> LstatInfo(const std::string& path) { return query(path, false, "lstat"); }

Result<FileInfo> StatInfo(const std::string& path) { return query(path, true, "stat"); }

Result<FileInfo> FileInfoOf(int fd, const std::string& path) { return infoOfHandle(HandleOf(fd), "stat", path); }

Result<UniqueFd> OpenRead(const std::string& path, OpenOptions options) {
  // Directories open too, as they do on POSIX; reading one fails. There are
  // no FIFOs or devices among file names here, so non_blocking has nothing
  // to guard against.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (options.no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  VIRA_TRY(UniqueFd fd, openFile(path, GENERIC_READ, OPEN_EXISTING, flags, _O_RDONLY));
  if (options.no_follow) {
    VIRA_TRY(FileInfo info, FileInfoOf(fd.get(), path));
    if (info.type == FileType::kSymlink) return Fail(PathError("open", path, ELOOP));
  }
  return fd;
}

// Windows has no lookup relative to a handle that the C runtime reaches.
// Instead each directory on the way is opened as what it is (a reparse
// point, a link or junction, is refused) and held open without
// FILE_SHARE_DELETE until the file is open: meanwhile none of them can be
// renamed, removed or replaced, so the path still names what was checked.
Result<UniqueFd> OpenReadBeneath(const std::string& root, std::string_view rel) {
  const std::string full = root + "/" + std::string(rel);
  std::vector<UniqueHandle> held;
  std::string path = root;
  for (size_t start = 0;;) {
    size_t slash = rel.find('/', start);
    std::string_view name = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") return Fail(PathError("open", full, EINVAL));
    path += "/";
    path += name;
    if (slash == std::string_view::npos) break;
    VIRA_TRY(std::wstring wide, WidePath("open", path));
    UniqueHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return Fail(WinPathError("open", full, ::GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return Fail(WinPathError("open", full, ::GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(PathError("open", full, ELOOP));
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(PathError("open", full, ENOTDIR));
    held.push_back(std::move(h));
    start = slash + 1;
  }
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open, to be refused below
  // as on POSIX.
  VIRA_TRY(UniqueFd fd, openFile(path, GENERIC_READ, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, _O_RDONLY));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(HandleOf(fd.get()), &info))
    return Fail(WinPathError("open", full, ::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(PathError("open", full, ELOOP));
  VIRA_TRY(FileInfo file, FileInfoOf(fd.get(), full));
  if (file.type != FileType::kRegular) return Failf("open {}: not a regular file", full);
  return fd;
}

Result<FILE*> OpenReadStream(const std::string& path) {
  VIRA_TRY(UniqueFd fd, OpenRead(path));
  FILE* file = ::_fdopen(fd.get(), "rb");
  if (file == nullptr) return Fail(PathError("open", path, errno));
  fd.Release();  // the stream closes it now
  return file;
}

// Nothing is held: an open directory handle would keep the directory from
// being renamed or removed, and Windows has no lookup relative to one that
// the C runtime's descriptors reach.
Result<LookupDir> LookupDir::Open(const std::string& path) {
  if (auto dir = OpenDir(path); !dir) return Fail(dir.error());
  return LookupDir(path, UniqueFd());
}

Result<FileInfo> LookupDir::LstatInfo(std::string_view rel) const {
  return platform::LstatInfo(path_ + "/" + std::string(rel));
}

Result<UniqueFd> OpenDir(const std::string& path) {
  VIRA_TRY(UniqueFd fd, openFile(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, _O_RDONLY));
  VIRA_TRY(FileInfo info, FileInfoOf(fd.get(), path));
  if (info.type != FileType::kDirectory) return Fail(PathError("open", path, ENOTDIR));
  return fd;
}

Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode) {
  // CREATE_NEW refuses any existing name, a link (even a dangling one) too.
  return openFile(path, GENERIC_WRITE, CREATE_NEW, withMode(0, mode), 0);
}

Result<void> Rename(const std::string& from, const std::string& to) {
  return internal::MoveReplacing(from, to, MOVEFILE_REPLACE_EXISTING);
}

Result<void> Link(const std::string& from, const std::string& to) {
  VIRA_TRY(std::wstring wide_from, WidePath("link", from));
  VIRA_TRY(std::wstring wide_to, WidePath("link", to));
  if (!::CreateHardLinkW(wide_to.c_str(), wide_from.c_str(), nullptr))
    return Fail(WinPathError("link", to, ::GetLastError()));
  return Ok();
}

// Windows lets only administrators flush a whole volume, and has no flush
// of the files written since a handle was opened. What is written has gone
// through the file system cache, and NTFS's journal keeps its metadata
// whole; so there is nothing an ordinary account can ask for here.
Result<void> SyncFileSystem(int) { return Ok(); }

Result<void> MakeDir(const std::string& path, mode_t mode) {
  VIRA_TRY(std::wstring wide, WidePath("mkdir", path));
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) return Fail(WinPathError("mkdir", path, ::GetLastError()));
  return SetMode(path, mode);
}

Result<void> MakeDirAll(const std::string& path, mode_t mode) {
  const std::string clean = CleanPath(path);
  VIRA_TRY(std::vector<std::string> missing, internal::MissingDirs(clean, rootLength(clean)));
  for (const std::string& dir : missing) {
    VIRA_TRY(std::wstring wide, WidePath("mkdir", dir));
    if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
      DWORD err = ::GetLastError();
      if (auto type = Lstat(dir); type && *type == FileType::kDirectory) continue;
      return Fail(WinPathError("mkdir", dir, err));
    }
    VIRA_CHECK(SetMode(dir, mode));
  }
  return Ok();
}

// Without the long-path prefix, Windows' calls take MAX_PATH (260) UTF-16
// units with the terminating NUL, and 255 per element. Counting bytes, which
// are never fewer than the units, refuses some long non-ASCII names early
// but never lets through one the calls would refuse.
size_t MaxPathBytes() { return MAX_PATH - 1; }

size_t MaxNameBytes() { return 255; }

Result<std::vector<std::string>> ListDir(const std::string& path) {
  VIRA_TRY(std::wstring wide, WidePath("open", path));
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW((wide + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return Fail(WinPathError("open", path, ::GetLastError()));
  std::vector<std::string> names;
  DWORD err = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    auto narrow = internal::Narrow(name);
    if (!narrow) {
      ::FindClose(find);
      return Fail(Errorf("readdirent {}: {}", path, narrow.error()));
    }
    names.push_back(std::move(*narrow));
  } while (::FindNextFileW(find, &entry) || (err = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return Fail(WinPathError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<bool> RemoveEmptyDir(const std::string& path) {
  VIRA_TRY(std::wstring wide, WidePath("remove", path));
  if (::RemoveDirectoryW(wide.c_str())) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_DIR_NOT_EMPTY || err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return Fail(WinPathError("remove", path, err));
}

Result<UniqueFd> OpenOrCreateFile(const std::string& path, mode_t mode) {
  VIRA_TRY(std::wstring wide, WidePath("open", path));
  UniqueHandle h(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                               withMode(0, mode), nullptr));
  if (!h.valid()) return Fail(WinPathError("open", path, ::GetLastError()));
  // OPEN_ALWAYS reports an existing file this way; only a new one is ours
  // to give a mode, and creation gave it the attribute already.
  return AdoptHandle(std::move(h), 0, "open", path);
}

Result<void> SetFileMode(int fd, mode_t mode) {
  FILE_BASIC_INFO info{};
  HANDLE h = HandleOf(fd);
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info))
    return Fail(WinSyscallError("chmod", ::GetLastError()));
  info.FileAttributes = withMode(info.FileAttributes, mode);
  // Zero times leave the file's times alone.
  info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = info.LastWriteTime.QuadPart = 0;
  info.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info))
    return Fail(WinSyscallError("chmod", ::GetLastError()));
  return Ok();
}

Result<void> SetFileMode(int fd, mode_t mode, const std::string& path) {
  if (auto set = SetFileMode(fd, mode); !set) {
    const SysError* sys = As<SysError>(set.error());
    return Fail(WinPathError("chmod", path, sys->system_code));
  }
  return Ok();
}

Result<void> SyncFile(int fd) {
  if (!::FlushFileBuffers(HandleOf(fd))) return Fail(WinSyscallError("sync", ::GetLastError()));
  return Ok();
}

Result<void> SyncFile(int fd, const std::string& path) {
  if (!::FlushFileBuffers(HandleOf(fd))) return Fail(WinPathError("sync", path, ::GetLastError()));
  return Ok();
}

Result<void> TruncateFile(int fd) {
  if (int err = ::_chsize_s(fd, 0); err != 0) return Fail(SyscallError("truncate", err));
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return Fail(SyscallError("seek", errno));
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  VIRA_TRY(std::wstring wide, WidePath("remove", path));
  if (::DeleteFileW(wide.c_str())) return Ok();
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    // A link to a directory is removed as a directory; a read-only file, as
    // POSIX would remove it, after its attribute is cleared.
    DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (::RemoveDirectoryW(wide.c_str())) return Ok();
      err = ::GetLastError();
    } else if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY) && (attrs & kReadOnly)) {
      if (::SetFileAttributesW(wide.c_str(), attrs & ~kReadOnly) && ::DeleteFileW(wide.c_str())) return Ok();
      err = ::GetLastError();
    }
  }
  return Fail(WinPathError("remove", path, err));
}

Result<std::string> CurrentDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  for (;;) {
    DWORD got = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (got == 0) return Fail(WinSyscallError("getwd", ::GetLastError()));
    if (got < buf.size()) {
      buf.resize(got);
      break;
    }
    buf.resize(got);
  }
  auto narrow = internal::Narrow(buf);
  if (!narrow) return Fail(Errorf("getwd: {}", narrow.error()));
  return CleanPath(*narrow);
}

long ProcessID() { return static_cast<long>(::GetCurrentProcessId()); }

Result<uint64_t> FreeBytes(const std::string& path) {
  VIRA_TRY(std::wstring wide, WidePath("statfs", path));
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr))
    return Fail(WinPathError("statfs", path, ::GetLastError()));
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace vira::platform
