#include "platform/random.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <fmt/format.h>

#include <algorithm>

namespace vira::platform {

// The system's preferred generator, the one the kernel seeds.
Result<void> SecureRandom(std::span<unsigned char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(buf.size() - done, ULONG{1} << 30));
    NTSTATUS status = ::BCryptGenRandom(nullptr, buf.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0)
      return Fail(Error(fmt::format("secure random: BCryptGenRandom: status 0x{:08X}", static_cast<ULONG>(status))));
    done += n;
  }
  return Ok();
}

}  // namespace vira::platform
