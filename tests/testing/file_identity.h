// Which file a name leads to, for tests that a file was left in place
// rather than written anew under the same name.
#pragma once

#ifdef _WIN32
#include <windows.h>
#undef ReplaceFile  // winbase.h's macro would rename platform::ReplaceFile
#else
#include <sys/stat.h>
#endif

#include <cstdint>
#include <string>

#include "testing/temp_dir.h"

namespace vira::testing {

// The same text for two names of one file, another once the name leads to
// a new file; "" when path cannot be opened.
inline std::string FileIdentity(const std::string& path) {
#ifdef _WIN32
  HANDLE file = ::CreateFileW(FsPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  if (!known) return "";
  const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

}  // namespace vira::testing
