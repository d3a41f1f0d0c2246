// Winsock behind the same calls as POSIX sockets. Sockets travel as ints
// in UniqueFds of FdKind::kSocket (fd.h says why that is sound). Where
// Winsock differs from what the HTTP transport relies on, this file makes up
// the difference:
// - accept hands out sockets that inherit the listener's non-blocking mode;
//   Accept makes them blocking again.
// - shutdown from another thread does not end a blocked recv: ShutdownSocket
//   also cancels the socket's pending calls, and Receive reads a socket shut
//   down here as ended, as recv does on POSIX (internal/shut_sockets.h).
#include "platform/socket.h"

// Winsock first: <windows.h> alone would bring the old Winsock 1 names.
#include <winsock2.h>

#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/syserror.h"
#include "platform/internal/listen_flow.h"
#include "platform/internal/shut_sockets.h"
#include "platform/internal/winsock.h"

namespace vira::platform {

using internal::FdOf;
using internal::LastSocketError;
using internal::SocketOf;

namespace {

Result<UniqueFd> BindAndListen(const sockaddr* sa, size_t len, bool dual_stack) {
  UniqueFd fd = internal::NewTcpSocket(sa->sa_family);
  if (!fd.valid()) return Fail(LastSocketError("socket"));
  const SOCKET s = SocketOf(fd.get());
  // Windows' SO_REUSEADDR would let a second socket bind the same port and
  // take connections meant for this one; a restart can bind beside old
  // connections without it. Exclusive use keeps other sockets off the port.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (dual_stack) {
    DWORD off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  if (::bind(s, sa, static_cast<int>(len)) != 0) return Fail(LastSocketError("bind"));
  if (::listen(s, SOMAXCONN) != 0) return Fail(LastSocketError("listen"));
  return fd;
}

Result<Listener> Finish(UniqueFd fd) {
  VIRA_CHECK(internal::SetBlocking(fd.get(), false));
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(SocketOf(fd.get()), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Fail(LastSocketError("getsockname"));
  Listener l;
  l.addr = internal::AddrText(reinterpret_cast<sockaddr*>(&ss));
  l.fd = std::move(fd);
  return l;
}

}  // namespace

Result<Listener> ListenTCP(std::string_view addr) {
  VIRA_TRY(internal::ListenAddr parsed, internal::ParseListenAddr(addr));
  VIRA_CHECK(internal::StartWinsock());
  VIRA_TRY(UniqueFd fd, internal::BindListener(parsed, BindAndListen, [&](int rc) {
             return internal::SocketError("lookup " + parsed.host, rc);
           }));
  return Finish(std::move(fd));
}

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(SocketOf(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return internal::AddrText(reinterpret_cast<sockaddr*>(&ss));
}

Result<void> SendAll(int fd, std::initializer_list<std::string_view> parts) {
  // WSABUF counts in ULONG; larger parts go in pieces.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  std::vector<WSABUF> bufs;
  for (std::string_view p : parts) {
    for (size_t at = 0; at < p.size(); at += kMaxPiece) {
      size_t n = std::min(kMaxPiece, p.size() - at);
      bufs.push_back({static_cast<ULONG>(n), const_cast<char*>(p.data() + at)});
    }
  }
  size_t first = 0;
  while (first < bufs.size()) {
    DWORD sent = 0;
    DWORD count = static_cast<DWORD>(std::min<size_t>(bufs.size() - first, 1024));
    if (::WSASend(SocketOf(fd), bufs.data() + first, count, &sent, 0, nullptr, nullptr) != 0) {
      int code = ::WSAGetLastError();
      if (code == WSAEINTR) continue;
      return Fail(internal::SocketError("write", code));
    }
    while (first < bufs.size() && sent >= bufs[first].len) sent -= bufs[first++].len;
    if (first < bufs.size()) {
      bufs[first].buf += sent;
      bufs[first].len -= sent;
    }
  }
  return Ok();
}

Result<UniqueFd> Accept(int listener) {
  UniqueFd fd(FdOf(::accept(SocketOf(listener), nullptr, nullptr)), FdKind::kSocket);
  if (!fd.valid()) return Fail(LastSocketError("accept"));
  internal::KeepFromChildren(fd.get());
  VIRA_CHECK(internal::SetBlocking(fd.get(), true));
  return fd;
}

AcceptFailure ClassifyAcceptError(const Error& err) {
  const SysError* sys = As<SysError>(err);
  if (!sys) return AcceptFailure::kFatal;
  switch (static_cast<int>(sys->system_code)) {
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAECONNABORTED:
    case WSAECONNRESET: return AcceptFailure::kRetry;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY: return AcceptFailure::kOutOfResources;
    default: return AcceptFailure::kFatal;
  }
}

Result<unsigned> WaitReadable(std::initializer_list<int> fds, int timeout_ms) {
  WSAPOLLFD p[8];
  if (fds.size() > std::size(p)) return Fail(Error("wait: too many descriptors"));
  // A socket shut down here is readable at once, as on POSIX; one shut down
  // by another thread during the wait is seen when the wait ends.
  unsigned ready = 0;
  size_t n = 0;
  for (int fd : fds) {
    if (internal::IsShut(fd)) ready |= 1u << n;
    p[n++] = {SocketOf(fd), POLLRDNORM, 0};
  }
  if (::WSAPoll(p, static_cast<ULONG>(n), ready ? 0 : timeout_ms) < 0) {
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) return ready;
    return Fail(internal::SocketError("poll", code));
  }
  for (size_t i = 0; i < n; ++i)
    if (p[i].revents) ready |= 1u << i;
  return ready;
}

Result<Wakeup> Wakeup::Create() {
  VIRA_TRY(internal::SocketPair pair, internal::LoopbackPair());
  return Wakeup(std::move(pair.reader), std::move(pair.writer));
}

void Wakeup::Signal() { internal::SendWakeByte(signal_fd_.get()); }

Result<size_t> Receive(int fd, std::span<char> buf) {
  for (;;) {
    int n = ::recv(SocketOf(fd), buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)), 0);
    if (n >= 0) return static_cast<size_t>(n);
    int code = ::WSAGetLastError();
    if (code == WSAEINTR && !internal::IsShut(fd)) continue;
    // Shut down here, before the call or while it waited (cancelled): the
    // end of the stream, as recv says on POSIX.
    if (code == WSAESHUTDOWN || internal::IsShut(fd)) return size_t{0};
    return Fail(internal::SocketError("read", code));
  }
}

// Winsock has no flag for one read that does not wait, and switching the
// socket to non-blocking and back would take two calls: a look, then the
// read it allows.
Result<std::optional<size_t>> ReceiveReady(int fd, std::span<char> buf) {
  VIRA_TRY(unsigned ready, WaitReadable({fd}, 0));
  if (ready == 0) return std::optional<size_t>();
  VIRA_TRY(size_t n, Receive(fd, buf));
  return std::optional<size_t>(n);
}

// Winsock reports no half-close by itself: a readable socket whose next
// byte is the end of the stream (or an error) has lost its peer.
bool PeerGone(int fd) {
  auto ready = WaitReadable({fd}, 0);
  if (!ready) return true;
  if (*ready == 0) return false;
  char byte;
  int n = ::recv(SocketOf(fd), &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

void ShutdownSocket(int fd, Shutdown how) {
  const SOCKET s = SocketOf(fd);
  if (how == Shutdown::kWrite) {
    ::shutdown(s, SD_SEND);
    return;
  }
  // Marked first, so that a call the cancellation ends finds the mark.
  internal::MarkShut(fd);
  ::shutdown(s, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void TuneConnection(int fd) {
  const SOCKET s = SocketOf(fd);
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = 15000;
  keepalive.keepaliveinterval = 15000;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace vira::platform
