// The Windows build has no sockets yet (socket_windows.cpp), so nothing
// could be watched: Create fails with the same reason, and `vira serve`
// stops before it listens.
#include "platform/poller.h"

namespace vira::platform {

namespace {

Error noPoller() { return Error("TCP sockets are not available in the Windows build of vira yet"); }

}  // namespace

Result<Poller> Poller::Create() { return Fail(noPoller()); }

Result<void> Poller::Watch(int, uint64_t) { return Fail(noPoller()); }

Result<void> Poller::WatchOnce(int, uint64_t, bool) { return Fail(noPoller()); }

void Poller::Forget(int) {}

Result<size_t> Poller::Wait(std::span<uint64_t>, int) { return Fail(noPoller()); }

}  // namespace vira::platform
