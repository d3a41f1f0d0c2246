// What the Windows implementation files share: UTF-8 paths turned into the
// wide strings the API takes, and Windows errors turned into vira's.
// Declared without <windows.h>, so only the files that call the API see it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vira::platform::internal {

// text as UTF-16. Text that is not UTF-8, or that holds a NUL (which would
// end the name early at the API), fails: a name is never silently changed.
Result<std::wstring> Wide(std::string_view text);

// UTF-16 from the API as UTF-8; an unpaired surrogate, which no UTF-8 text
// can name, fails.
Result<std::string> Narrow(std::wstring_view text);

// The errno nearest to a GetLastError code, so that callers written against
// errno (IsNotExist, IsErrno(EEXIST)) work unchanged; EIO for the rest.
int ErrnoOf(unsigned long code);

// The reason's text: the errno's text where ErrnoOf maps the code (so
// messages read as on POSIX), else the system's own message.
std::string ReasonText(unsigned long code);

// Errors with the SysError detail {ErrnoOf(code), code}:
// "<op> <path>: <reason>", "<op>: <reason>", and the bare "<reason>".
Error WinPathError(std::string_view op, std::string_view path, unsigned long code);
Error WinSyscallError(std::string_view op, unsigned long code);
Error WinError(unsigned long code);

// Wide(path), its failure as "<op> <path>: <reason>".
Result<std::wstring> WidePath(std::string_view op, std::string_view path);

// MoveFileExW(from, to, flags) with MOVEFILE_REPLACE_EXISTING among flags,
// as "rename <from> <to>: <reason>" on failure.
Result<void> MoveReplacing(const std::string& from, const std::string& to, unsigned long flags);

}  // namespace vira::platform::internal
