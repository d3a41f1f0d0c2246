/*
 * Accepts TCP connections and hands them to a ConnTracker, which is set up to run ServeConnection
 * on them. Listen must succeed before Serve, whose loop waits on a poller holding the listener and
 * a wake-up. Shutdown and Close both start with BeginClose, which signals that wake-up; they
 * differ in whether connections get time to end or are shut down at once. The mutex guards the
 * flags that decide what happens when these calls overlap.
 */
#include "http/server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/io.h"
#include "base/scope_exit.h"
#include "base/syserror.h"
#include "http/internal/conn_tracker.h"
#include "http/internal/connection.h"
#include "platform/fd.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace vira::http {

using internal::Conn;
using internal::ConnTracker;

// The accept loop's poller keys.
constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kListenerKey = 1;

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), serve_source(options.base_context) {
    if (!options.error_log) {
      options.error_log = [](std::string_view line) {
        platform::FdWriter err(platform::kStderr);
        (void)err.Write(fmt::format("{}\n", line));
      };
    }
    // A bare pointer is enough: options holds the shared_ptr for as long as config exists.
    config.handler = options.handler.get();
    config.serve_context = serve_source.context();
    config.read_header_timeout = options.read_header_timeout;
    config.idle_timeout = options.idle_timeout;
    config.body_idle_timeout = options.body_idle_timeout;
    config.body_timeout = options.body_timeout;
    config.max_header_bytes = options.max_header_bytes;
    config.log = options.error_log;
  }

  // Stops the accept loop and refuses new connections.
  void BeginClose() {
    {
      std::lock_guard lock(mu);
      closing = true;
      // There is no wake-up before Listen has succeeded; the closing flag then carries the
      // request, and Listen and Serve check it.
      if (wake) wake->Signal();
    }
    tracker.BeginClose();
    serve_source.Cancel();
  }

  // Sleeps up to `ms` unless the server is closed meanwhile.
  void Pause(int ms) { (void)platform::WaitReadable({wake->fd()}, ms); }

  // Must stay declared before serve_source, whose initializer reads options.base_context: members
  // are built in declaration order.
  ServerOptions options;
  ContextSource serve_source;  // cancelled when the server closes
  internal::ConnConfig config;
  ConnTracker tracker;

  std::mutex mu;
  std::condition_variable serving_ended;
  platform::UniqueFd listener;
  std::optional<platform::Wakeup> wake;  // ends the accept loop
  // The accept loop's: the listener and the wake-up.
  std::optional<platform::Poller> poller;
  bool listened = false;
  bool serving = false;
  bool closing = false;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  // Serve works on Impl through a reference, so Impl may be freed only once serving is false.
  impl_->serving_ended.wait(lock, [this] { return !impl_->serving; });
}

Result<std::string> Server::Listen(std::string_view addr) {
  std::lock_guard lock(impl_->mu);
  if (impl_->listened) return Fail(Error("http: server is already listening"));
  // New resources stay in locals until the last step that can fail, so an early return leaves
  // listened false and the members unset.
  VIRA_TRY(platform::Wakeup wake, platform::Wakeup::Create());
  VIRA_TRY(platform::Poller poller, platform::Poller::Create());
  VIRA_TRY(platform::Listener l, platform::ListenTCP(addr));
  VIRA_CHECK(poller.Watch(wake.fd(), kWakeKey));
  VIRA_CHECK(poller.Watch(l.fd.get(), kListenerKey));
  Impl& s = *impl_;
  VIRA_CHECK(s.tracker.Init([&s](Conn& c) { return internal::ServeConnection(s.tracker, c, s.config); }, s.config.log));
  impl_->listener = std::move(l.fd);
  impl_->wake = std::move(wake);
  impl_->poller = std::move(poller);
  impl_->listened = true;
  // A close that came before Listen had no wake-up to signal, so the signal is made up for here.
  if (impl_->closing) impl_->wake->Signal();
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
    // Notified with the lock held: the waiting destructor frees Impl, so it must not get past its
    // wait while the condition variable is still in use.
    s.serving_ended.notify_all();
  };

  const int listen_fd = s.listener.get();
  int backoff_ms = 0;
  uint64_t keys[2];
  for (;;) {
    s.tracker.Reap();
    VIRA_TRY(size_t n, s.poller->Wait(keys, -1));
    // The wake-up wins over a listener that is ready in the same round, so a closing server
    // returns without accepting once more.
    if (std::find(keys, keys + n, kWakeKey) != keys + n) return Ok();
    if (n == 0) continue;

    auto accepted = platform::Accept(listen_fd);
    if (!accepted) {
      switch (platform::ClassifyAcceptError(accepted.error())) {
        case platform::AcceptFailure::kRetry: continue;
        // The wait runs 5, 10, 20 ms and so on up to 1000: clamp lifts the initial 0 to 5, and a
        // successful accept resets it.
        case platform::AcceptFailure::kOutOfResources:
          // Out of descriptors or memory: wait for connections to end.
          backoff_ms = std::clamp(backoff_ms * 2, 5, 1000);
          s.options.error_log(fmt::format("http: accept error: {}; retrying in {}ms",
                                          ErrnoText(As<SysError>(accepted.error())->code), backoff_ms));
          s.Pause(backoff_ms);
          continue;
        case platform::AcceptFailure::kFatal: return Fail(accepted.error());
      }
    }
    backoff_ms = 0;
    const int fd = accepted->get();
    platform::TuneConnection(fd);
    std::string remote = platform::PeerAddr(fd);
    auto started =
        s.tracker.Start(std::move(*accepted), std::move(remote), internal::After(s.options.read_header_timeout));
    // Once closing has begun the tracker refuses connections as intended, so that failure is not
    // logged.
    if (!started && !s.tracker.Closing()) s.options.error_log(fmt::format("http: {}", started.error()));
  }
}

Result<void> Server::Shutdown(const Context& ctx) {
  impl_->BeginClose();
  bool ended = impl_->tracker.WaitAllEnded(ctx);
  if (!ended) impl_->tracker.ShutAll();
  // Runs on both paths, after ShutAll when time ran out, so returning an error does not mean
  // connections are still running.
  impl_->tracker.JoinAll();
  if (!ended) return Fail(ctx.Err().value_or(ErrDeadlineExceeded));
  return Ok();
}

void Server::Close() {
  impl_->BeginClose();
  // Comes before the join, which would otherwise wait for connections held up by a slow peer.
  impl_->tracker.ShutAll();
  impl_->tracker.JoinAll();
}

}  // namespace vira::http
