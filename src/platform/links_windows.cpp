#include "platform/links.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/path.h"
#include "base/syserror.h"
#include "platform/internal/win32.h"
#include "platform/internal/win32_handle.h"
#include "platform/platform.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace vira::platform {

using internal::kShareAll;
using internal::UniqueHandle;
using internal::WidePath;
using internal::WinPathError;

namespace {

std::wstring backslashed(std::wstring text) {
  std::replace(text.begin(), text.end(), L'/', L'\\');
  return text;
}

// The reparse data of a symbolic link or junction, as the I/O control
// returns it (the driver kit's REPARSE_DATA_BUFFER, which MinGW's headers
// for applications leave out).
struct ReparseHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

}  // namespace

// Windows records whether a link names a directory; the target is looked
// at to say so, relative to the link's own directory. Without developer
// mode an ordinary account may not create links at all, and systems older
// than that flag refuse it: the call is then tried once more without it.
Result<void> Symlink(const std::string& target, const std::string& path) {
  auto fail = [&](DWORD err) {
    Error reason = internal::WinError(err);
    return Fail(Error::Kind(*As<SysError>(reason), "symlink " + target + " " + path + ": " + reason.message()));
  };
  VIRA_TRY(std::wstring wide_target, WidePath("symlink", target));
  VIRA_TRY(std::wstring wide_path, WidePath("symlink", path));
  const std::string resolved = IsAbsPath(target) ? target : JoinPath(DirPath(path), target);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (auto type = Stat(resolved); type && *type == FileType::kDirectory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  wide_target = backslashed(std::move(wide_target));
  if (::CreateSymbolicLinkW(wide_path.c_str(), wide_target.c_str(), flags)) return Ok();
  DWORD err = ::GetLastError();
  if (err != ERROR_INVALID_PARAMETER) return fail(err);
  if (::CreateSymbolicLinkW(wide_path.c_str(), wide_target.c_str(),
                            flags & ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return Ok();
  return fail(::GetLastError());
}

Result<std::string> ReadLink(const std::string& path) {
  VIRA_TRY(std::wstring wide, WidePath("readlink", path));
  UniqueHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(WinPathError("readlink", path, ::GetLastError()));
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                         nullptr))
    return Fail(WinPathError("readlink", path, ::GetLastError()));
  ReparseHeader header;
  if (got < sizeof header) return Fail(WinPathError("readlink", path, ERROR_INVALID_DATA));
  std::memcpy(&header, buf.data(), sizeof header);
  // A symbolic link's names follow a flags field that a junction lacks.
  size_t names_at = sizeof header;
  if (header.tag == IO_REPARSE_TAG_SYMLINK) {
    names_at += sizeof(ULONG);
  } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return Fail(WinPathError("readlink", path, ERROR_NOT_A_REPARSE_POINT));
  }
  WORD offset = header.print_length > 0 ? header.print_offset : header.substitute_offset;
  WORD length = header.print_length > 0 ? header.print_length : header.substitute_length;
  if (names_at + offset + length > got) return Fail(WinPathError("readlink", path, ERROR_INVALID_DATA));
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf.data() + names_at + offset, length);
  auto narrow = internal::Narrow(target);
  if (!narrow) return Fail(Errorf("readlink {}: {}", path, narrow.error()));
  return *narrow;
}

namespace {

// Removes path, which has the attributes attrs, and for a real directory
// everything in it first. Links are removed, never followed.
Result<void> removeTree(const std::string& path, const std::wstring& wide, DWORD attrs) {
  const bool link = attrs & FILE_ATTRIBUTE_REPARSE_POINT;
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  // POSIX removes read-only files; Windows does once the attribute is off.
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (dir && !link) {
    WIN32_FIND_DATAW entry{};
    HANDLE find = ::FindFirstFileW((wide + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Fail(WinPathError("open", path, err));
    } else {
      std::vector<std::pair<std::wstring, DWORD>> children;
      do {
        std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..") children.emplace_back(entry.cFileName, entry.dwFileAttributes);
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
      for (const auto& [name, child_attrs] : children) {
        auto narrow = internal::Narrow(name);
        std::string child = path + "/" + (narrow ? *narrow : std::string("?"));
        VIRA_CHECK(removeTree(child, wide + L"\\" + name, child_attrs));
      }
    }
  }
  BOOL removed = dir ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!removed) {
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Fail(WinPathError("remove", path, err));
  }
  return Ok();
}

}  // namespace

Result<void> RemoveAll(const std::string& path) {
  VIRA_TRY(std::wstring wide, WidePath("remove", path));
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(WinPathError("lstat", path, err));
  }
  return removeTree(path, wide, attrs);
}

}  // namespace vira::platform
