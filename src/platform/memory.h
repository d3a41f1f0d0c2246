// How the C library's allocator keeps memory for a long-running server.
#pragma once

namespace vira::platform {

// Bounds the allocator's separate pools (glibc's arenas) to one per core.
// By default glibc makes up to eight per core, one for each thread that
// finds the others busy. A server whose worker threads come and go then
// spreads its short-lived buffers over many pools, each keeping the pages it
// once needed: under a steady mixed load the process grew by about 1 MiB a
// second while the memory in use stayed near 5 MiB. Call once, before the
// threads start; pools made before stay. Does nothing where the allocator
// has no such pools.
void LimitAllocatorPools();

}  // namespace vira::platform
