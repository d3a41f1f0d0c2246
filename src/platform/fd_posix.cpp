/*
 * Closes owned descriptors and moves bytes through borrowed ones, repeating calls a signal
 * interrupted and turning other errno values into errors.
 */
#include "platform/fd.h"

#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace vira::platform {

int UniqueFd::Reset() {
  if (fd_ < 0) return 0;
  // fd_ becomes -1 before close runs, so even a failed close is never repeated on a number the
  // system may have reused.
  return ::close(std::exchange(fd_, -1));
}

Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("write", errno));
    }
    // A write that takes no byte of a non-empty buffer would repeat forever.
    if (n == 0) return Fail(Error("short write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SyscallError("read", errno));
  }
}

}  // namespace vira::platform
