// Which file a name leads to, for tests that a file was left in place
// rather than written anew under the same name; and its modification time
// set, on directories too.
#pragma once

#ifdef _WIN32
#include "testing/windows_api.h"
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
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

// Sets the modification time of path, a directory's too (std::filesystem
// cannot on Windows, where it opens no directory for that).
inline void SetModifiedTime(const std::string& path, std::chrono::system_clock::time_point time) {
#ifdef _WIN32
  HANDLE file =
      ::CreateFileW(FsPath(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("open " + path + " to set its time failed");
  // 100 ns steps since 1601.
  const auto steps = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100 +
                     116444736000000000LL;
  const FILETIME modified{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  const bool set = ::SetFileTime(file, nullptr, nullptr, &modified) != 0;
  ::CloseHandle(file);
  if (!set) throw std::runtime_error("set the time of " + path + " failed");
#else
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(time));
#endif
}

}  // namespace vira::testing
