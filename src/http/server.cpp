#include "http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/io.h"
#include "base/scope_exit.h"
#include "base/syserror.h"
#include "http/internal/conn_tracker.h"
#include "http/internal/connection.h"
#include "http/internal/socket.h"
#include "platform/fd.h"

namespace vira::http {

using internal::Conn;
using internal::ConnTracker;

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), serve_source(options.base_context) {
    if (!options.error_log) {
      options.error_log = [](std::string_view line) {
        platform::FdWriter err(STDERR_FILENO);
        (void)err.Write(fmt::format("{}\n", line));
      };
    }
    config.handler = options.handler.get();
    config.serve_context = serve_source.context();
    config.read_header_timeout = options.read_header_timeout;
    config.idle_timeout = options.idle_timeout;
    config.max_header_bytes = options.max_header_bytes;
    config.log = options.error_log;
  }

  // Stops the accept loop and refuses new connections.
  void BeginClose() {
    {
      std::lock_guard lock(mu);
      closing = true;
      if (wake.valid()) {
        uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
      }
    }
    tracker.BeginClose();
    serve_source.Cancel();
  }

  // Sleeps up to `ms` unless the server is closed meanwhile.
  void Pause(int ms) {
    pollfd p{wake.get(), POLLIN, 0};
    ::poll(&p, 1, ms);
  }

  ServerOptions options;
  ContextSource serve_source;  // cancelled when the server closes
  internal::ConnConfig config;
  ConnTracker tracker;

  std::mutex mu;
  std::condition_variable serving_ended;
  platform::UniqueFd listener;
  platform::UniqueFd wake;  // an eventfd that ends the accept loop
  bool listened = false;
  bool serving = false;
  bool closing = false;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  impl_->serving_ended.wait(lock, [this] { return !impl_->serving; });
}

Result<std::string> Server::Listen(std::string_view addr) {
  std::lock_guard lock(impl_->mu);
  if (impl_->listened) return Fail(Error("http: server is already listening"));
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(SyscallError("eventfd", errno));
  VIRA_TRY(internal::Listener l, internal::ListenTCP(addr));
  // Non-blocking, so that a connection reset between poll and accept
  // cannot leave the loop stuck in accept.
  if (::fcntl(l.fd.get(), F_SETFL, ::fcntl(l.fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return Fail(SyscallError("fcntl", errno));
  impl_->listener = std::move(l.fd);
  impl_->wake = std::move(wake);
  impl_->listened = true;
  if (impl_->closing) {
    uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
  }
  return l.addr;
}

Result<void> Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.listened) return Fail(Error("http: server is not listening"));
    if (s.serving) return Fail(Error("http: server is already serving"));
    if (s.closing) return Ok();
    s.serving = true;
  }
  ScopeExit done = [&s] {
    std::lock_guard lock(s.mu);
    s.serving = false;
    s.listener.Reset();
    s.serving_ended.notify_all();
  };

  const int listen_fd = s.listener.get();
  int backoff_ms = 0;
  for (;;) {
    s.tracker.Reap();
    pollfd fds[2] = {{s.wake.get(), POLLIN, 0}, {listen_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("poll", errno));
    }
    if (fds[0].revents) return Ok();
    if (!fds[1].revents) continue;

    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: wait for connections to end.
          backoff_ms = std::clamp(backoff_ms * 2, 5, 1000);
          s.options.error_log(
              fmt::format("http: accept error: {}; retrying in {}ms", ErrnoText(err), backoff_ms));
          s.Pause(backoff_ms);
          continue;
        default:
          return Fail(SyscallError("accept", err));
      }
    }
    backoff_ms = 0;
    platform::UniqueFd conn_fd(fd);
    internal::TuneConnection(fd);
    std::string remote = internal::PeerAddr(fd);
    auto started = s.tracker.Start(std::move(conn_fd), std::move(remote), internal::After(s.options.read_header_timeout),
                                   [&s](Conn& c) { internal::ServeConnection(s.tracker, c, s.config); });
    if (!started && !s.tracker.Closing()) s.options.error_log(fmt::format("http: {}", started.error()));
  }
}

Result<void> Server::Shutdown(const Context& ctx) {
  impl_->BeginClose();
  bool ended = impl_->tracker.WaitAllEnded(ctx);
  if (!ended) impl_->tracker.ShutAll();
  impl_->tracker.JoinAll();
  if (!ended) return Fail(ctx.Err().value_or(ErrDeadlineExceeded));
  return Ok();
}

void Server::Close() {
  impl_->BeginClose();
  impl_->tracker.ShutAll();
  impl_->tracker.JoinAll();
}

}  // namespace vira::http
