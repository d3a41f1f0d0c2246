#include "platform/internal/win32.h"

#include <windows.h>

#include <cerrno>
#include <chrono>

#include "base/syserror.h"

namespace vira::platform::internal {

Result<std::wstring> Wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.find('\0') != std::string_view::npos) return Fail(Error::Kind(SysError{EINVAL}, "name contains a NUL byte"));
  const int size = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return Fail(Error::Kind(SysError{EILSEQ, ::GetLastError()}, "name is not valid UTF-8"));
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

Result<std::string> Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return Fail(Error::Kind(SysError{EILSEQ, ::GetLastError()}, "name is not valid UTF-16"));
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

struct Mapping {
  DWORD code;
  int err;
};

constexpr Mapping kMappings[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
};

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0) {
    if (auto narrow = Narrow(std::wstring_view(buf, n))) text = std::move(*narrow);
  }
  if (buf) ::LocalFree(buf);
  // The system's sentences end in a full stop and a line break; vira's
  // messages are lower case and end in neither.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) text[0] += 'a' - 'A';
  if (text.empty()) text = "windows error";
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace

int ErrnoOf(unsigned long code) {
  for (const Mapping& m : kMappings)
    if (m.code == code) return m.err;
  return EIO;
}

std::string ReasonText(unsigned long code) {
  for (const Mapping& m : kMappings)
    if (m.code == code) return ErrnoText(m.err);
  return systemMessage(code);
}

Error WinPathError(std::string_view op, std::string_view path, unsigned long code) {
  return Error::Kind(SysError{ErrnoOf(code), code},
                     std::string(op) + " " + std::string(path) + ": " + ReasonText(code));
}

Error WinSyscallError(std::string_view op, unsigned long code) {
  return Error::Kind(SysError{ErrnoOf(code), code}, std::string(op) + ": " + ReasonText(code));
}

Error WinError(unsigned long code) { return Error::Kind(SysError{ErrnoOf(code), code}, ReasonText(code)); }

Result<std::wstring> WidePath(std::string_view op, std::string_view path) {
  auto wide = Wide(path);
  if (!wide) {
    const SysError* sys = As<SysError>(wide.error());
    return Fail(Error::Kind(*sys, std::string(op) + " " + std::string(path) + ": " + wide.error().message()));
  }
  return wide;
}

// Windows refuses to replace a file that another handle holds open, even one
// opened with FILE_SHARE_DELETE, where POSIX would simply swap the name. Our
// readers hold such files for a moment only, so a refusal to replace a plain
// writable file is tried again for up to two seconds before it counts. Any
// other refusal fails at once: a directory or a link in the way (which the
// caller may move aside and try again), a read-only target, an access list.
namespace {

bool mayBeHeldOpen(DWORD err, const std::wstring& target) {
  if (err == ERROR_SHARING_VIOLATION) return true;
  if (err != ERROR_ACCESS_DENIED) return false;
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY;
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & kNotPlain) == 0;
}

}  // namespace

Result<void> MoveReplacing(const std::string& from, const std::string& to, unsigned long flags) {
  VIRA_TRY(std::wstring wide_from, WidePath("rename", from));
  VIRA_TRY(std::wstring wide_to, WidePath("rename", to));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (DWORD pause = 1;; pause = pause < 16 ? pause * 2 : pause) {
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) return Ok();
    const DWORD err = ::GetLastError();
    if (!mayBeHeldOpen(err, wide_to) || std::chrono::steady_clock::now() >= give_up)
      return Fail(WinPathError("rename", from + " " + to, err));
    ::Sleep(pause);
  }
}

}  // namespace vira::platform::internal
