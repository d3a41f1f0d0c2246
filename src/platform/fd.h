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

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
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
