// The Windows build has no socket layer yet: the HTTP transport may move to
// Asio's own sockets, which would make one of ours unnecessary. Until that
// is settled every call that needs a socket fails, saying so, and `vira
// serve` stops at its listener with that message: nothing pretends to serve.
#include "platform/socket.h"

namespace vira::platform {

namespace {

Error noSockets() { return Error("TCP sockets are not available in the Windows build of vira yet"); }

}  // namespace

Result<Listener> ListenTCP(std::string_view) { return Fail(noSockets()); }

std::string PeerAddr(int) { return ""; }

Result<void> SendAll(int, std::initializer_list<std::string_view>) { return Fail(noSockets()); }

Result<UniqueFd> Accept(int) { return Fail(noSockets()); }

AcceptFailure ClassifyAcceptError(const Error&) { return AcceptFailure::kFatal; }

Result<unsigned> WaitReadable(std::initializer_list<int>, int) { return Fail(noSockets()); }

Result<Wakeup> Wakeup::Create() { return Fail(noSockets()); }

void Wakeup::Signal() {}

Result<size_t> Receive(int, std::span<char>) { return Fail(noSockets()); }

void ShutdownSocket(int, Shutdown) {}

void TuneConnection(int) {}

}  // namespace vira::platform
