// Whether the tests run under Wine rather than on Windows itself.
#pragma once

#ifdef _WIN32
#include "testing/windows_api.h"
#endif

namespace vira::testing {

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace vira::testing
