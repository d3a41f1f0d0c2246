#include "platform/platform.h"

#include <windows.h>

#include <cerrno>

#include "base/syserror.h"
#include "platform/internal/win32.h"
#include "platform/internal/win32_handle.h"

namespace vira::platform {

using internal::AdoptHandle;
using internal::HandleOf;
using internal::kShareAll;
using internal::UniqueHandle;
using internal::WidePath;
using internal::WinPathError;
using internal::WinSyscallError;

namespace {

constexpr int kTempAttempts = 10000;

DWORD attributesFor(mode_t mode) { return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

// Makes dir/<prefix><random decimal><suffix> with create, which returns 0 or
// a GetLastError code; a name that exists already is tried again with
// another number. op names the call in errors.
template <typename Create>
Result<std::string> createUniquelyNamed(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                        std::string_view op, Create create) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string path = dir + "/" + prefix + RandomDecimal() + suffix;
    VIRA_TRY(std::wstring wide, WidePath(op, path));
    DWORD err = create(wide);
    if (err == ERROR_SUCCESS) return path;
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return Fail(WinPathError(op, path, err));
  }
  return Fail(WinPathError(op, dir + "/" + prefix + "*" + suffix, ERROR_FILE_EXISTS));
}

}  // namespace

// Windows offers a flush of a directory's entries only through a handle
// with write access, and file systems that do not support it say so; there
// the flush is a no-op, which costs nothing in durability where it counts:
// ReplaceFile's move is written through before it returns.
Result<void> SyncDir(const std::string& dir) {
  VIRA_TRY(std::wstring wide, WidePath("open", dir));
  UniqueHandle h(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED) return Fail(WinPathError("open", dir, err));
    // No write access: the directory must still be there.
    UniqueHandle read(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!read.valid()) return Fail(WinPathError("open", dir, ::GetLastError()));
    return Ok();
  }
  if (!::FlushFileBuffers(h.get())) {
    DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED ||
        err == ERROR_INVALID_PARAMETER)
      return Ok();
    return Fail(WinPathError("sync", dir, err));
  }
  return Ok();
}

// MOVEFILE_WRITE_THROUGH: the call returns once the move is on disk, which
// is the durability the directory flush gives on POSIX.
Result<void> ReplaceFile(const std::string& from, const std::string& to) {
  static_assert((MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 9);
  return internal::MoveReplacing(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

Result<void> SetMode(const std::string& path, mode_t mode) {
  VIRA_TRY(std::wstring wide, WidePath("chmod", path));
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(WinPathError("chmod", path, ::GetLastError()));
  DWORD wanted = (mode & 0200) ? attrs & ~FILE_ATTRIBUTE_READONLY : attrs | FILE_ATTRIBUTE_READONLY;
  if (wanted == attrs) return Ok();
  if (!::SetFileAttributesW(wide.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted))
    return Fail(WinPathError("chmod", path, ::GetLastError()));
  return Ok();
}

Result<TempFile> CreateTempFile(const std::string& dir, const std::string& prefix, mode_t mode,
                                const std::string& suffix) {
  UniqueHandle handle;
  VIRA_TRY(std::string path, createUniquelyNamed(dir, prefix, suffix, "open", [&](const std::wstring& p) -> DWORD {
             HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      attributesFor(mode), nullptr);
             if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
             handle.Reset(h);
             return ERROR_SUCCESS;
           }));
  auto fd = AdoptHandle(std::move(handle), 0, "open", path);
  if (!fd) {
    (void)RemoveFile(path);
    return Fail(fd.error());
  }
  return TempFile{std::move(*fd), std::move(path)};
}

Result<std::string> CreateTempDir(const std::string& dir, const std::string& prefix, mode_t mode) {
  VIRA_TRY(std::string path, createUniquelyNamed(dir, prefix, "", "mkdir", [&](const std::wstring& p) -> DWORD {
             return ::CreateDirectoryW(p.c_str(), nullptr) ? ERROR_SUCCESS : ::GetLastError();
           }));
  if (auto set = SetMode(path, mode); !set) {
    (void)RemoveEmptyDir(path);
    return Fail(set.error());
  }
  return path;
}

namespace {

// The first byte, as on POSIX. Windows' byte-range locks are mandatory:
// while it is held, no other handle reads or writes that byte.
OVERLAPPED firstByte() { return OVERLAPPED{}; }

}  // namespace

Result<void> TryLockFile(int fd) {
  OVERLAPPED at = firstByte();
  static_assert((LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY) == 3);
  if (!::LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION) return Fail(Error::Kind(LockHeld{}, "lock file: " + internal::ReasonText(err)));
    return Fail(WinSyscallError("lock file", err));
  }
  return Ok();
}

Result<void> UnlockFile(int fd) {
  OVERLAPPED at = firstByte();
  if (!::UnlockFileEx(HandleOf(fd), 0, 1, 0, &at)) return Fail(WinSyscallError("unlock file", ::GetLastError()));
  return Ok();
}

}  // namespace vira::platform
