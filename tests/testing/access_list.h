// The access list of a file or directory, read back from the system, for
// tests of what RestrictToCurrentUser leaves (Windows only).
#pragma once

#ifdef _WIN32
#include <gtest/gtest.h>
#include "testing/windows_api.h"
// After windows.h, which they need.
#include <aclapi.h>

#include <memory>
#include <string>
#include <vector>

namespace vira::testing {

struct AccessList {
  bool is_protected = false;
  std::vector<ACCESS_ALLOWED_ACE> allowed;  // every entry, when all are "allowed" ones
  bool only_allowed = true;
  std::vector<bool> for_current_user;
};

inline std::vector<unsigned char> CurrentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  ::CloseHandle(token);
  return buf;
}

inline AccessList ReadAccessList(const std::string& path) {
  const std::wstring wide(path.begin(), path.end());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  AccessList list;
  if (err != ERROR_SUCCESS || dacl == nullptr) return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  std::vector<unsigned char> user = CurrentUser();
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(::GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      list.only_allowed = false;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    list.allowed.push_back(*allowed);
    list.for_current_user.push_back(::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user_sid) != 0);
  }
  return list;
}

// Debian's Wine 8 stores no access lists on files: it answers with one made
// from the Unix mode bits. Setting one succeeds there; reading it back can
// only be shown on Windows.
inline constexpr char kWineKeepsNoLists[] =
    "Debian's Wine 8 keeps no access lists on files and reports one made from the Unix mode; only Windows can show the "
    "list read back";

// One entry, protected: full access for this user, inherited by nothing.
inline void ExpectOnlyCurrentUser(const std::string& path) {
  SCOPED_TRACE(path);
  AccessList list = ReadAccessList(path);
  EXPECT_TRUE(list.is_protected);
  EXPECT_TRUE(list.only_allowed);
  ASSERT_EQ(list.allowed.size(), 1u);
  EXPECT_TRUE(list.for_current_user[0]);
  EXPECT_EQ(list.allowed[0].Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(list.allowed[0].Header.AceFlags, 0);
}

}  // namespace vira::testing
#endif
