// The server's book of open connections: their threads, what each is doing,
// and the deadlines a watchdog thread enforces by shutting sockets down.
//
// Sockets are only ever shut down (shutdown(2)) from other threads, never
// closed: the fd stays valid until its own connection thread is done with it,
// so a shutdown can never hit a number the kernel has already reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/fd.h"

namespace vira::http::internal {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A deadline `d` from now, or none for a zero duration.
Deadline After(std::chrono::milliseconds d);

class ConnTracker;

// One accepted connection. Only its own thread reads and writes its socket.
class Conn {
 public:
  int fd() const { return fd_.get(); }
  const std::string& remote() const { return remote_; }

 private:
  friend class ConnTracker;
  platform::UniqueFd fd_;
  std::string remote_;
  std::thread thread_;
  // Guarded by the tracker's mutex.
  bool waiting_ = true;  // between requests (or before the first one)
  bool shut_ = false;    // someone else shut the socket down
  Deadline deadline_;
};

class ConnTracker {
 public:
  ConnTracker();   // starts the watchdog thread
  ~ConnTracker();  // waits for every connection thread, stops the watchdog

  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

  // Takes the socket and runs `serve` on a thread of its own, the connection
  // waiting for its first request under `deadline`. Fails (closing the
  // socket) when the server is closing or no thread can be started.
  Result<void> Start(platform::UniqueFd fd, std::string remote, Deadline deadline, std::function<void(Conn&)> serve);

  // The connection waits for its next request under `deadline`. False when
  // the server is closing: the connection must end instead.
  bool Wait(Conn& c, Deadline deadline);
  // The connection has begun a request; closing the server no longer cuts it.
  void Activate(Conn& c);
  void SetDeadline(Conn& c, Deadline deadline);
  // True once the watchdog or the server has shut the socket down.
  bool WasShut(Conn& c);
  // True once the server is closing; no connection is kept alive then.
  bool Closing();

  // Refuses new connections and shuts down those waiting for a request.
  void BeginClose();
  // Waits until every connection has ended; false when ctx ends first.
  bool WaitAllEnded(const Context& ctx);
  // Shuts every open socket down.
  void ShutAll();
  // Joins the threads of ended connections.
  void Reap();
  // Waits for every connection to end and joins its thread.
  void JoinAll();

 private:
  void ShutLocked(Conn& c);
  void SetDeadlineLocked(Conn& c, Deadline deadline);
  void Finish(Conn& c);
  void Watch();

  std::mutex mu_;
  std::condition_variable ended_;  // a connection ended
  std::condition_variable wake_;   // a deadline came before the planned wake-up
  std::list<std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Clock::time_point, Conn*>> deadlines_;
  std::vector<std::thread> finished_;
  // When the watchdog will next look at the deadlines on its own.
  Clock::time_point planned_wake_ = Clock::time_point::max();
  bool closing_ = false;
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace vira::http::internal
