// The operating system's secure random source.
#pragma once

#include <span>

#include "base/error.h"

namespace vira::platform {

// Fills buf from the kernel's generator. Message "secure random: getrandom:
// <reason>".
Result<void> SecureRandom(std::span<unsigned char> buf);

}  // namespace vira::platform

namespace vira::platform {

// The same generator read 4 KiB at a time per thread and handed out in
// pieces: for values drawn on every request (request IDs), where a system
// call each would cost more than the rest of their making. The bytes are as
// unpredictable as SecureRandom's; a piece is never handed out twice.
Result<void> BufferedSecureRandom(std::span<unsigned char> buf);

}  // namespace vira::platform
