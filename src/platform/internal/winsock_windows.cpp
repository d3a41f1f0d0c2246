/*
 * Turns Winsock failures into errno-based errors and builds the socket pair that wakes a waiting
 * poller. LoopbackPair connects two sockets of this process through a listener that lives only for
 * the call; SendWakeByte then writes to one end and DrainWakeBytes empties the other. LoopbackPair
 * starts the session itself, whereas NewTcpSocket relies on StartWinsock having succeeded before
 * it. CloseSocket also clears the mark that MarkShut may have left on the descriptor.
 */
#include "platform/internal/winsock.h"

// Winsock first: <windows.h> alone would bring the old Winsock 1 names.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <string>

#include "base/syserror.h"
#include "platform/internal/shut_sockets.h"
#include "platform/internal/win32.h"

namespace vira::platform::internal {

namespace {

// Winsock for the life of the process: WSACleanup would pull the sockets
// from under threads that still use them, and the process ends without
// running static destructors anyway.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    // WSAStartup returns its error code directly; WSAGetLastError cannot be asked before a session
    // exists.
    code_ = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  ~WinsockSession() {
    if (code_ == 0) ::WSACleanup();
  }
  int code() const { return code_; }

 private:
  int code_ = 0;
};

struct Mapping {
  int code;
  int err;
};

constexpr Mapping kMappings[] = {
    {WSAEINTR, EINTR},
    {WSAEWOULDBLOCK, EAGAIN},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEACCES, EACCES},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAENOBUFS, ENOBUFS},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSA_OPERATION_ABORTED, ECANCELED},
    {WSA_NOT_ENOUGH_MEMORY, ENOMEM},
};

}  // namespace

Result<void> StartWinsock() {
  // Initialising a function-local static is thread-safe, so threads racing here share one
  // WSAStartup call, and a failed start is remembered too.
  static WinsockSession session;
  if (session.code() != 0) return Fail(SocketError("WSAStartup", session.code()));
  return Ok();
}

int SocketErrno(int code) {
  for (const Mapping& m : kMappings)
    if (m.code == code) return m.err;
  return EIO;
}

Error SocketError(std::string_view op, int code) {
  const auto system_code = static_cast<unsigned long>(code);
  // ReasonText searches the table in win32, not the one above, so WSAEADDRINUSE yields errno
  // EADDRINUSE but the system's own sentence, ending in "(10048)".
  return Error::Kind(SysError{SocketErrno(code), system_code}, std::string(op) + ": " + ReasonText(system_code));
}

Error LastSocketError(std::string_view op) { return SocketError(op, ::WSAGetLastError()); }

Result<void> SetBlocking(int fd, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (::ioctlsocket(SocketOf(fd), FIONBIO, &non_blocking) != 0) return Fail(LastSocketError("ioctlsocket"));
  return Ok();
}

void KeepFromChildren(int fd) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(SocketOf(fd)), HANDLE_FLAG_INHERIT, 0);
}

// The no-inherit flag acts at creation, leaving no moment in which a process started by another
// thread could inherit the socket. A failed call gives INVALID_SOCKET, which FdOf turns into -1.
UniqueFd NewTcpSocket(int family) {
  SOCKET s =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return UniqueFd(FdOf(s), FdKind::kSocket);
}

Result<SocketPair> LoopbackPair() {
  VIRA_CHECK(StartWinsock());
  UniqueFd listener = NewTcpSocket(AF_INET);
  if (!listener.valid()) return Fail(LastSocketError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // The port is still 0 here, so the system picks a free one; getsockname below writes it into
  // addr for connect to use.
  if (::bind(SocketOf(listener.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(LastSocketError("bind"));
  if (::listen(SocketOf(listener.get()), 1) != 0) return Fail(LastSocketError("listen"));
  if (::getsockname(SocketOf(listener.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail(LastSocketError("getsockname"));

  SocketPair pair;
  pair.writer = NewTcpSocket(AF_INET);
  if (!pair.writer.valid()) return Fail(LastSocketError("socket"));
  // One thread can connect before it accepts because the listener's backlog completes the
  // connection. The writer must still be blocking here, or connect would return before it is done.
  if (::connect(SocketOf(pair.writer.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(LastSocketError("connect"));
  sockaddr_in mine{};
  len = sizeof mine;
  if (::getsockname(SocketOf(pair.writer.get()), reinterpret_cast<sockaddr*>(&mine), &len) != 0)
    return Fail(LastSocketError("getsockname"));
  // Any local process may connect to the port while it listens: take only
  // the connection that comes from our own end. Ours is already queued, so
  // this ends.
  for (;;) {
    sockaddr_in peer{};
    len = sizeof peer;
    UniqueFd accepted(FdOf(::accept(SocketOf(listener.get()), reinterpret_cast<sockaddr*>(&peer), &len)),
                      FdKind::kSocket);
    if (!accepted.valid()) return Fail(LastSocketError("accept"));
    // If the writer is bound to port 50001, a peer from port 50002 fails this test, is closed as
    // accepted leaves scope, and the loop accepts the next one.
    if (peer.sin_addr.s_addr == mine.sin_addr.s_addr && peer.sin_port == mine.sin_port) {
      pair.reader = std::move(accepted);
      break;
    }
  }
  KeepFromChildren(pair.reader.get());
  // A wake-up is one byte, sent again before the first is acknowledged:
  // Nagle's delay would hold it back for the peer's delayed acknowledgement.
  BOOL on = TRUE;
  ::setsockopt(SocketOf(pair.writer.get()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  VIRA_CHECK(SetBlocking(pair.reader.get(), false));
  VIRA_CHECK(SetBlocking(pair.writer.get(), false));
  return pair;
}

// MarkShut calls this while holding its lock, so a writer that could block would stall every
// IsShut caller.
void SendWakeByte(int writer) {
  char byte = 1;
  (void)::send(SocketOf(writer), &byte, 1, 0);
}

void DrainWakeBytes(int reader) {
  char buf[64];
  // The reader must be non-blocking: with 100 bytes waiting, recv returns 64, then 36, then fails
  // and ends the loop instead of waiting for more.
  while (::recv(SocketOf(reader), buf, sizeof buf, 0) > 0) {
  }
}

int CloseSocket(int fd) {
  // Forgetting has to come before closesocket: afterwards another thread may already own the same
  // value, and its new socket would look shut down or lose its own mark.
  ForgetShut(fd);
  if (::closesocket(SocketOf(fd)) == 0) return 0;
  errno = SocketErrno(::WSAGetLastError());
  return -1;
}

}  // namespace vira::platform::internal
