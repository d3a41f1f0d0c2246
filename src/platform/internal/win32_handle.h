// An owned Windows handle, and the step that turns one into a C runtime
// descriptor, which is what the platform headers hand out on every system.
// For *_windows.cpp files only: it includes <windows.h>.
#pragma once

#include <windows.h>
// winbase.h switches ReplaceFile between its ANSI and wide forms by macro,
// which would rename platform::ReplaceFile.
#undef ReplaceFile

#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/fd.h"

namespace vira::platform::internal {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&&) = delete;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(h_);
  }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void Reset(HANDLE h) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Every file vira opens lets others read, write, rename and delete it while
// it is open, as POSIX does: a rename over a file someone is reading must
// not fail.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Hands the handle to the C runtime (binary mode); the descriptor owns it.
// flags: _O_RDONLY or 0. Errors read "<op> <path>: <reason>".
Result<UniqueFd> AdoptHandle(UniqueHandle handle, int flags, std::string_view op, std::string_view path);

// The handle under a descriptor; INVALID_HANDLE_VALUE for a bad one.
HANDLE HandleOf(int fd);

}  // namespace vira::platform::internal
