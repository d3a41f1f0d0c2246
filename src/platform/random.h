// The operating system's secure random source.
#pragma once

#include <span>

#include "base/error.h"

namespace vira::platform {

// Fills buf from the kernel's generator. Message "secure random: getrandom:
// <reason>".
Result<void> SecureRandom(std::span<unsigned char> buf);

}  // namespace vira::platform
