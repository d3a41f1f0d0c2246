// Readiness of many sockets at once: the accept loop waits here for new
// connections, and the server's workers for connections whose client has
// sent, so that a connection waiting for its next request holds no thread.
#pragma once

#include <cstdint>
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
  // Watches a connection for input (or its peer's hang-up) under key. A
  // report means that input came after the last Rearm; it may come while a
  // thread serves the connection, for input that thread has already read,
  // so the caller keeps its own record of who serves what. After serving,
  // call Rearm before letting go: where the system reports every arrival
  // (epoll's edge-triggered mode) it does nothing, since re-arming there
  // would cost a system call a request; elsewhere a connection is reported
  // once until armed again.
  Result<void> WatchInput(int fd, uint64_t key);
  Result<void> Rearm(int fd, uint64_t key);
  // Stops watching fd (before it is closed): once it returns, no Wait looks
  // at fd any more, though keys reported earlier may still be handled.
  void Forget(int fd);

  // Waits until something is ready or timeout_ms passes (-1: no limit) and
  // writes the keys of what is ready into keys; returns their number (0
  // after the timeout or an interruption by a signal).
  Result<size_t> Wait(std::span<uint64_t> keys, int timeout_ms);

 private:
  struct State;  // each system's own
  explicit Poller(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vira::platform
