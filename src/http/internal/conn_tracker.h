// The server's book of open connections: what each is doing, the threads
// that serve them, and the deadlines a watchdog thread enforces by shutting
// sockets down.
//
// A connection has a thread only while it has something to do. One that
// waits for its (next) request is parked in the accept loop's poller and
// costs a socket and a few hundred bytes; when its client sends, it is handed
// to a worker. Workers are started when none is free and end after a while
// without work, so a thousand quiet connections hold no threads and a burst
// of slow uploads is never starved by a fixed pool.
//
// Sockets are only ever shut down (shutdown(2)) from other threads, never
// closed: the fd stays valid until the connection is finished, so a shutdown
// can never hit a number the kernel has already reused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/fd.h"
#include "platform/poller.h"

namespace vira::http::internal {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A deadline `d` from now, or none for a zero duration.
Deadline After(std::chrono::milliseconds d);

class ConnTracker;

// One accepted connection. Only the thread serving it reads and writes its
// socket, and one thread at most serves it at a time.
class Conn {
 public:
  int fd() const { return fd_.get(); }
  const std::string& remote() const { return remote_; }

  // No request has begun yet; for the serving thread alone.
  bool first_request = true;

 private:
  friend class ConnTracker;
  platform::UniqueFd fd_;
  std::string remote_;
  uint64_t key_ = 0;  // in the poller
  // Guarded by the tracker's mutex.
  bool waiting_ = true;  // between requests (or before the first one)
  bool shut_ = false;    // someone else shut the socket down
  bool parked_ = false;  // in the poller, without a thread
  bool polled_ = false;  // added to the poller once
  Deadline deadline_;
};

class ConnTracker {
 public:
  // Serves a connection on a worker until it is done (false) or waits for
  // its client's next request with nothing read yet (true: park it).
  using Serve = std::function<bool(Conn&)>;
  // Keys below this one are the poller's other users'.
  static constexpr uint64_t kFirstConnKey = 16;

  // Starts the watchdog thread. Workers without work for worker_idle end,
  // but for a couple kept for the next burst.
  explicit ConnTracker(std::chrono::milliseconds worker_idle = std::chrono::seconds(10));
  // Waits for every connection to end, then ends the workers and the watchdog.
  ~ConnTracker();

  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

  // Set once, before the first Start: how connections are served and where
  // the parked ones wait (the accept loop passes the poller's reports to
  // Resume).
  void Init(Serve serve, platform::Poller* poller);

  // Takes the socket and parks it until its client sends the first request,
  // which must come before `deadline`. Fails (closing the socket) when the
  // server is closing or the poller refuses it.
  Result<void> Start(platform::UniqueFd fd, std::string remote, Deadline deadline);
  // The poller reported key: its connection goes to a worker.
  void Resume(uint64_t key);
  // Connections wait for a worker: a worker should not linger on a quiet one.
  // Read without the lock: a hint, asked several times per request.
  bool OthersWaiting() const;

  // The connection waits for its next request under `deadline`. False when
  // the server is closing: the connection must end instead.
  bool Wait(Conn& c, Deadline deadline);
  // The connection has begun a request; closing the server no longer cuts
  // it. The second form also replaces the idle deadline by the header one
  // (none for a zero limit).
  void Activate(Conn& c);
  void Activate(Conn& c, Deadline header_deadline);
  void SetDeadline(Conn& c, Deadline deadline);
  // True once the watchdog or the server has shut the socket down.
  bool WasShut(Conn& c);
  // True once the server is closing; no connection is kept alive then.
  bool Closing();

  // Refuses new connections and shuts down those waiting for a request; the
  // parked ones go to workers, which find them shut and end them.
  void BeginClose();
  // Waits until every connection has ended; false when ctx ends first.
  bool WaitAllEnded(const Context& ctx);
  // Shuts every open socket down.
  void ShutAll();
  // Joins the workers that have ended.
  void Reap();
  // Waits for every connection to end.
  void JoinAll();

 private:
  void ShutLocked(Conn& c);
  void SetDeadlineLocked(Conn& c, Deadline deadline);
  // Hands c to a free worker, starting one when none is free.
  void DispatchLocked(Conn& c);
  void StartWorkerLocked();
  // Makes the watchdog look again by `at` at the latest.
  void WakeWatchdogLocked(Clock::time_point at);
  // Puts c in the poller; false when it cannot wait there.
  bool ParkLocked(Conn& c);
  void FinishLocked(Conn& c);
  void Work(std::list<std::thread>::iterator self);
  void Watch();

  const std::chrono::milliseconds worker_idle_;
  const size_t eager_workers_;
  Serve serve_;
  platform::Poller* poller_ = nullptr;

  std::mutex mu_;
  std::condition_variable ended_;  // a connection ended
  std::condition_variable wake_;   // a deadline came before the planned wake-up
  std::condition_variable work_;   // a connection is ready for a worker
  std::list<std::unique_ptr<Conn>> conns_;
  std::unordered_map<uint64_t, Conn*> by_key_;
  uint64_t next_key_ = kFirstConnKey;
  struct Ready {
    Conn* conn;
    Clock::time_point since;
  };
  std::deque<Ready> ready_;
  std::atomic<size_t> waiting_for_worker_ = 0;  // ready_.size()
  std::list<std::thread> workers_;
  size_t idle_workers_ = 0;
  bool stop_workers_ = false;
  std::set<std::pair<Clock::time_point, Conn*>> deadlines_;
  std::vector<std::thread> finished_;
  // When the watchdog will next look at the deadlines on its own.
  Clock::time_point planned_wake_ = Clock::time_point::max();
  bool closing_ = false;
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace vira::http::internal
