// Winsock for the *_windows.cpp files that use sockets: the session every
// socket call needs, sockets as the ints the platform headers carry (fd.h
// says why they fit), Winsock's errors as vira's, and the loopback pair that
// stands in for a pipe. Declared without <winsock2.h>.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace vira::platform::internal {

// Starts Winsock once for the process; later calls give the first one's
// result. Every function that makes a socket calls it first.
Result<void> StartWinsock();

// The SOCKET an int carries, and back: handles keep 32 significant bits and
// widen by sign extension, so -1 and INVALID_SOCKET are each other's image.
inline std::uintptr_t SocketOf(int fd) { return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(fd)); }
inline int FdOf(std::uintptr_t socket) { return static_cast<int>(socket); }

// The errno nearest to a Winsock error (WSAEADDRINUSE: EADDRINUSE), so that
// callers written against errno (IsErrno, the accept loop's backoff) work
// unchanged; EIO for the rest.
int SocketErrno(int code);

// "<op>: <the system's text for code>", with SysError{SocketErrno(code),
// code}; the second form takes WSAGetLastError().
Error SocketError(std::string_view op, int code);
Error LastSocketError(std::string_view op);

// A new TCP socket of the address family (AF_INET, AF_INET6), kept from
// child processes; invalid on failure, WSAGetLastError telling why.
UniqueFd NewTcpSocket(int family);

// Switches a socket between blocking and non-blocking calls.
Result<void> SetBlocking(int fd, bool blocking);

// Keeps a socket out of the processes this one starts, as SOCK_CLOEXEC does:
// Windows makes sockets inheritable by default. Best effort.
void KeepFromChildren(int fd);

// Two connected TCP sockets on the loopback interface, both non-blocking and
// kept from children: Windows has no pipe that WSAPoll can wait on. A byte
// sent on writer (SendWakeByte) makes reader readable until it is drained.
struct SocketPair {
  UniqueFd reader;
  UniqueFd writer;
};
Result<SocketPair> LoopbackPair();

// Makes the pair's reader readable; never blocks (a full buffer is readable
// already).
void SendWakeByte(int writer);
// Reads whatever the reader holds, without blocking.
void DrainWakeBytes(int reader);

// UniqueFd::Reset for a socket: forgets that it was shut down (its value
// may be handed out again), then closesocket. Returns 0 or -1.
int CloseSocket(int fd);

}  // namespace vira::platform::internal
