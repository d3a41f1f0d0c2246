#include "platform/memory.h"

namespace vira::platform {

// The Windows heap has no per-thread pools to bound.
void LimitAllocatorPools() {}

}  // namespace vira::platform
