/*
 * Errors made here carry a readable message and, beside it, the errno as a SysError. PathError and
 * SyscallError word the message through ErrnoText. The predicates fetch the SysError back with As
 * and judge by its code, so the wording can change without affecting them.
 */
#include "base/syserror.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vira {

std::string ErrnoText(int code) {
  char buf[256];
#ifdef _WIN32
  // The C runtime's thread-safe form.
  std::string text = ::strerror_s(buf, sizeof buf, code) == 0 ? buf : "error " + std::to_string(code);
#else
  std::string text = ::strerror_r(code, buf, sizeof buf);  // GNU variant returns the text
#endif
  // A second capital marks a likely acronym, which keeps its case. The casts matter because
  // isupper is undefined for negative char values.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int code) {
  return Error::Kind(SysError{code}, fmt::format("{} {}: {}", op, path, ErrnoText(code)));
}

Error SyscallError(std::string_view op, int code) {
  return Error::Kind(SysError{code}, fmt::format("{}: {}", op, ErrnoText(code)));
}

bool IsErrno(const Error& err, int code) {
  const SysError* sys = As<SysError>(err);
  return sys && sys->code == code;
}

bool IsNotExist(const Error& err) { return IsErrno(err, ENOENT); }

bool IsHostFault(const Error& err) {
  const SysError* sys = As<SysError>(err);
  // An error without a SysError has no errno to judge by and does not count as the host's.
  if (!sys) return false;
  switch (sys->code) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case EROFS:
    case EACCES:
    case EPERM: return true;
    default: return false;
  }
}

}  // namespace vira
