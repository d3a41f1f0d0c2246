/*
 * Serves small requests from a per-thread pool of random bytes, so no lock is needed, and refills
 * it through SecureRandom.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/random.h"

namespace vira::platform {

Result<void> BufferedSecureRandom(std::span<unsigned char> buf) {
  thread_local std::array<unsigned char, 4096> pool;
  // Starts as fully used, so a thread's first small request fills the pool.
  thread_local size_t used = pool.size();
  if (buf.size() > pool.size() / 4) return SecureRandom(buf);
  if (pool.size() - used < buf.size()) {
    VIRA_CHECK(SecureRandom(pool));
    used = 0;
  }
  std::memcpy(buf.data(), pool.data() + used, buf.size());
  // Handed-out bytes do not stay behind in memory.
  std::fill_n(pool.data() + used, buf.size(), 0);
  used += buf.size();
  return Ok();
}

}  // namespace vira::platform
