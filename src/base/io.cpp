#include "base/io.h"

#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace vira {

Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("write", errno));
    }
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

Result<size_t> ReadFull(Reader& reader, std::span<char> buf) {
  size_t total = 0;
  while (total < buf.size()) {
    VIRA_TRY(size_t n, reader.Read(buf.subspan(total)));
    if (n == 0) break;
    total += n;
  }
  return total;
}

}  // namespace vira
