#include "platform/access.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/internal/win32.h"

namespace vira::platform {

namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreer>;

// The user SID of this process's token, in its string form ("S-1-5-21-...").
Result<std::wstring> currentUserSID() {
  // The pseudo-handle of the current process's own token needs no closing.
  HANDLE token = ::GetCurrentProcessToken();
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return Fail(internal::WinError(::GetLastError()));
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    return Fail(internal::WinError(::GetLastError()));
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return Fail(internal::WinError(::GetLastError()));
  LocalPtr<wchar_t> owned(text);
  return std::wstring(text);
}

}  // namespace

Result<void> RestrictToCurrentUser(const std::string& path) {
  VIRA_TRY(std::wstring sid, currentUserSID());
  // D: the access list; P: protected, so the parent's inheritable entries
  // are dropped and flow in no more; one entry: allowed (A), not inherited
  // by children (no flags), all file rights (FA), for that user.
  const std::wstring descriptor_text = L"D:P(A;;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text.c_str(), SDDL_REVISION_1, &raw, nullptr))
    return Fail(internal::WinError(::GetLastError()));
  LocalPtr<void> descriptor(raw);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) return Fail(internal::WinError(::GetLastError()));
  if (!present) return Fail(internal::WinError(ERROR_OBJECT_NOT_FOUND));
  VIRA_TRY(std::wstring wide, internal::Wide(path));
  static_assert((DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION) == 0x80000004);
  DWORD err = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      dacl, nullptr);
  if (err != ERROR_SUCCESS) return Fail(internal::WinError(err));
  return Ok();
}

}  // namespace vira::platform
