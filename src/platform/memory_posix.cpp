#include "platform/memory.h"

#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vira::platform {

void LimitAllocatorPools() {
#ifdef __GLIBC__
  const unsigned cores = std::thread::hardware_concurrency();
  // Two at least, so that two busy threads never queue on one lock.
  (void)mallopt(M_ARENA_MAX, static_cast<int>(cores < 2 ? 2 : cores));
#endif
}

}  // namespace vira::platform
