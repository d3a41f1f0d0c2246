#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/syserror.h"

namespace vira::platform {

// The kernel's generator, not OpenSSL's: with eight threads drawing 16 bytes
// at a time (a request ID each), RAND_bytes took 2.7 times as long per call.
Result<void> SecureRandom(std::span<unsigned char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("secure random: {}", SyscallError("getrandom", errno)));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace vira::platform
