// Open files as the system hands them out: an owned descriptor, and the
// byte-stream adapters over one.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"

namespace vira::platform {

// The standard streams, for the adapters below.
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// What a descriptor names, for the one system where that changes how it is
// closed. A Windows socket is a SOCKET, a kernel handle and no C runtime
// descriptor: it must be closed with closesocket, never _close. Its value
// fits an int all the same (Windows keeps handles to 32 significant bits so
// that 64-bit and 32-bit processes can share them, INVALID_SOCKET becoming
// -1), so sockets travel through the same int-based calls as files and only
// the owner has to remember which it holds. POSIX closes both alike.
enum class FdKind : unsigned char { kFile, kSocket };

// An owned file descriptor (or socket), closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd, FdKind kind = FdKind::kFile) : fd_(fd), kind_(kind) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
      kind_ = other.kind_;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes now; returns close(2)'s result (0 when there was nothing to
  // close), errno telling why it failed.
  int Reset();

 private:
  int fd_ = -1;
  FdKind kind_ = FdKind::kFile;
};

// Writes to a file descriptor it does not own, retrying short writes and EINTR;
// a write that takes nothing fails with "short write". One call is one
// write(2) whenever the kernel takes the whole buffer.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd_;
};

// Reads a file descriptor it does not own, retrying EINTR.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

}  // namespace vira::platform
