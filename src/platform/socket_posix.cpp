/*
 * Carries the server's TCP traffic over Linux socket calls. ListenTCP parses the address, passes
 * BindAndListen on as the step that opens a socket, and lets Finish complete the listener.
 * WaitReadable then reports when a listener or a Wakeup is ready, Accept takes the connection, and
 * ClassifyAcceptError sorts a failure. The functions that work on a connection take a bare
 * descriptor and never close it, so ownership stays with the caller.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/syserror.h"
#include "platform/internal/listen_flow.h"

namespace vira::platform {

namespace {

Result<UniqueFd> BindAndListen(const sockaddr* sa, size_t len, bool dual_stack) {
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return Fail(SyscallError("socket", errno));
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dual_stack) {
    // With V6ONLY off, one IPv6 socket takes IPv4 clients too, as mapped addresses.
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), sa, static_cast<socklen_t>(len)) != 0) return Fail(SyscallError("bind", errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(SyscallError("listen", errno));
  return fd;
}

Result<Listener> Finish(UniqueFd fd) {
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return Fail(SyscallError("fcntl", errno));
  // The address is read back from the socket because a request for port 0 leaves the choice of
  // port to the system.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Fail(SyscallError("getsockname", errno));
  Listener l;
  l.addr = internal::AddrText(reinterpret_cast<sockaddr*>(&ss));
  l.fd = std::move(fd);
  return l;
}

}  // namespace

Result<Listener> ListenTCP(std::string_view addr) {
  VIRA_TRY(internal::ListenAddr parsed, internal::ParseListenAddr(addr));
  // The callback turns a resolver code into text; such codes are not errno values, hence
  // gai_strerror.
  VIRA_TRY(UniqueFd fd, internal::BindListener(parsed, BindAndListen, [&](int rc) {
             return Errorf("lookup {}: {}", parsed.host, ::gai_strerror(rc));
           }));
  return Finish(std::move(fd));
}

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return internal::AddrText(reinterpret_cast<sockaddr*>(&ss));
}

Result<void> SendAll(int fd, std::initializer_list<std::string_view> parts) {
  // An answer comes in a few parts: they are listed on the stack.
  iovec small[8];
  std::vector<iovec> large;
  iovec* iov = small;
  if (parts.size() > std::size(small)) {
    large.resize(parts.size());
    iov = large.data();
  }
  size_t count = 0;
  // Empty parts are left out; if nothing remains, sendmsg is not called at all.
  for (std::string_view p : parts)
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    // sendmsg refuses more than IOV_MAX entries, so a longer list goes out over several turns.
    msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("write", errno));
    }
    // Drops the parts sent whole and trims the one cut short. With parts of 10 and 20 bytes and 14
    // sent, the first is skipped and the second moves on by 4, leaving 16. Only the iovec entries
    // change, not the caller's data.
    auto sent = static_cast<size_t>(n);
    while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return Ok();
}

Result<UniqueFd> Accept(int listener) {
  // On Linux the new socket does not inherit the listener's O_NONBLOCK, so it blocks as the caller
  // expects.
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Fail(SyscallError("accept", errno));
  return UniqueFd(fd);
}

AcceptFailure ClassifyAcceptError(const Error& err) {
  const SysError* sys = As<SysError>(err);
  // An error that carries no system code cannot be sorted, so it counts as fatal.
  if (!sys) return AcceptFailure::kFatal;
  switch (sys->code) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM: return AcceptFailure::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::kOutOfResources;
    default: return AcceptFailure::kFatal;
  }
}

Result<unsigned> WaitReadable(std::initializer_list<int> fds, int timeout_ms) {
  pollfd p[8];
  // The bound protects the fixed array and keeps each index within the bits of the result.
  if (fds.size() > std::size(p)) return Fail(Error("wait: too many descriptors"));
  size_t n = 0;
  for (int fd : fds) p[n++] = {fd, POLLIN, 0};
  if (::poll(p, n, timeout_ms) < 0) {
    if (errno == EINTR) return 0u;
    return Fail(SyscallError("poll", errno));
  }
  // Any event sets the bit, errors and hang-ups included, so the caller's next call on that
  // descriptor meets the failure. If only the second of two descriptors is ready, the result is 2.
  unsigned ready = 0;
  for (size_t i = 0; i < n; ++i)
    if (p[i].revents) ready |= 1u << i;
  return ready;
}

Result<Wakeup> Wakeup::Create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return Fail(SyscallError("eventfd", errno));
  return Wakeup(std::move(fd));
}

void Wakeup::Signal() {
  // Nothing here reads the counter back, so the descriptor stays readable. The write may fail
  // without harm when the counter is full, as it is readable then anyway.
  uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

Result<size_t> Receive(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SyscallError("read", errno));
  }
}

Result<std::optional<size_t>> ReceiveReady(int fd, std::span<char> buf) {
  for (;;) {
    // MSG_DONTWAIT applies to this call alone; the socket stays blocking for Receive.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    if (errno != EINTR) return Fail(SyscallError("read", errno));
  }
}

bool PeerGone(int fd) {
  // Only POLLRDHUP is asked for, so data waiting to be read does not count; poll reports the other
  // three flags unasked.
  pollfd p{fd, POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ShutdownSocket(int fd, Shutdown how) { ::shutdown(fd, how == Shutdown::kWrite ? SHUT_WR : SHUT_RDWR); }

void TuneConnection(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The first probe goes out after 15 idle seconds, and unanswered ones repeat every 15.
  int seconds = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace vira::platform
