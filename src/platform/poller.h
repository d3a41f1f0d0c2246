// Readiness of many sockets at once: the accept loop waits here for new
// connections, and the server's workers for connections whose client has
// sent, so that a connection waiting for its next request holds no thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

#include "base/error.h"
#include "platform/fd.h"

namespace vira::platform {

// Watch, WatchInput, Rearm and Forget may be called from any thread while
// others wait in Wait; a change reaches a Wait already under way. Several
// threads may wait at once: each report of a connection goes to one.
class Poller {
 public:
  static Result<Poller> Create();
  Poller(Poller&&) noexcept;
  Poller& operator=(Poller&&) noexcept;
  ~Poller();

  // Watches fd for input (or its peer's hang-up) under key, for as long as
  // it is open: a listener or a wake-up descriptor.
  Result<void> Watch(int fd, uint64_t key);
  // Watches a connection for input (or its peer's hang-up) under key.
  // Where the system reports arrivals (epoll's edge-triggered mode, Linux),
  // a report means input came since the previous report was taken: all
  // that came before it is folded into that one, and a report may come
  // while a thread serves the connection, for input that thread has read
  // already. So the caller keeps its own record of who serves what, and
  // must not wait on a report's promise alone. Rearm, called after serving
  // and before letting go, does nothing there, which spares a system call a
  // request; elsewhere a connection is reported once until armed again.
  Result<void> WatchInput(int fd, uint64_t key);
  Result<void> Rearm(int fd, uint64_t key);
  // Stops reporting a connection's input until Resume: for one whose server
  // reads on its own for a while (a request body), where every arrival
  // would otherwise wake a waiting thread for nothing. Resume reports what
  // came meanwhile. A hang-up may still be reported.
  Result<void> Quiet(int fd, uint64_t key);
  Result<void> Resume(int fd, uint64_t key);
  // Stops watching fd (before it is closed): once it returns, no Wait looks
  // at fd any more, though keys reported earlier may still be handled.
  void Forget(int fd);

  // What Wait reports of one descriptor. hang_up: the peer has closed its
  // side or the socket has failed. An end of input that came with the last
  // request is reported only here, since no later arrival will report it.
  struct Report {
    uint64_t key = 0;
    bool hang_up = false;
  };

  // Waits until something is ready or timeout_ms passes (-1: no limit) and
  // writes what is ready into reports; returns their number (0 after the
  // timeout or an interruption by a signal).
  Result<size_t> Wait(std::span<Report> reports, int timeout_ms);
  // The same, keys only.
  Result<size_t> Wait(std::span<uint64_t> keys, int timeout_ms) {
    Report reports[64];
    VIRA_TRY(size_t n, Wait(std::span<Report>(reports, std::min<size_t>(keys.size(), std::size(reports))), timeout_ms));
    for (size_t i = 0; i < n; ++i) keys[i] = reports[i].key;
    return n;
  }

 private:
  struct State;  // each system's own
  explicit Poller(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vira::platform
