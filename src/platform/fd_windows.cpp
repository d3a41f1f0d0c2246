#include "platform/fd.h"

#include <io.h>

#include <algorithm>
#include <cerrno>

#include "base/syserror.h"
#include "platform/internal/winsock.h"

namespace vira::platform {

namespace {

// The C runtime counts in unsigned int; larger buffers go in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

}  // namespace

int UniqueFd::Reset() {
  if (fd_ < 0) return 0;
  const int fd = std::exchange(fd_, -1);
  return kind_ == FdKind::kSocket ? internal::CloseSocket(fd) : ::_close(fd);
}

Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    int n = ::_write(fd_, data.data(), static_cast<unsigned>(std::min(data.size(), kMaxChunk)));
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
    int n = ::_read(fd_, buf.data(), static_cast<unsigned>(std::min(buf.size(), kMaxChunk)));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SyscallError("read", errno));
  }
}

}  // namespace vira::platform
