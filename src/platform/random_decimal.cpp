/*
 * Turns four random bytes into a decimal number without padding, from 0 to 4294967295.
 */
#include "platform/platform.h"

#include <cstdint>
#include <random>

#include "platform/random.h"

namespace vira::platform {

std::string RandomDecimal() {
  unsigned char bytes[4];
  uint32_t v;
  if (SecureRandom(bytes)) {
    // Big-endian: bytes 0, 0, 1, 2 give 258.
    v = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  } else {
    thread_local std::mt19937 fallback{std::random_device{}()};
    v = fallback();
  }
  return std::to_string(v);
}

}  // namespace vira::platform
