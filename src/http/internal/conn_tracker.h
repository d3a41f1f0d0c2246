// The server's book of open connections: what each is doing, the threads
// that serve them, and the deadlines a watchdog thread enforces by shutting
// sockets down.
//
// A connection has a thread only while it has a request to serve. Between
// requests it waits in the workers' poller and costs a socket and a few
// hundred bytes. The workers themselves wait in that poller, each taking the
// next connection whose client has sent, and serve its requests on the spot:
// a request goes from the kernel to its handler without passing from one
// thread to another, which under load would cost more than the request
// itself. Handlers may block (uploads, the database): when every worker has
// been busy for a moment the watchdog starts another, and workers beyond the
// first few end after a while without work, so a burst of slow uploads never
// starves quick requests and a thousand quiet connections hold no threads.
//
// The poller reports arrivals of input (edge-triggered on Linux), which
// spares a system call per request to re-arm a one-shot report, but may
// report a connection while a worker serves it, or after it has ended. So
// each connection records whether a worker serves it (a report then asks
// that worker to look again), and its memory is a slot reused but never
// freed, named in the poller's key together with a generation that moves on
// when the connection ends (a late report then finds a newer one, and is
// dropped).
//
// Sockets are only ever shut down (shutdown(2)) from other threads, never
// closed: the fd stays valid until the connection is finished, so a shutdown
// can never hit a number the kernel has already reused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/internal/slot_pool.h"
#include "platform/fd.h"
#include "platform/poller.h"
#include "platform/socket.h"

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

  // For the serving thread alone. No request has begun yet:
  bool first_request = true;
  // The poller has said the peer hung up. The end of input it reported may
  // wait behind requests still to read, and no later arrival will report
  // it, so the connection looks for it before it waits for a request.
  bool peer_hung_up = false;

 private:
  friend class ConnTracker;
  platform::UniqueFd fd_;
  std::string remote_;
  // Which connection of its slot this is and whether a worker serves it:
  // the generation, shifted left by three, above three marks (served,
  // reported again meanwhile, with a hang-up). The poller's key names the
  // slot and the generation.
  std::atomic<uint64_t> owner_ = 0;
  uint32_t slot_ = 0;   // set before the poller may report it
  bool quiet_ = false;  // the poller does not report it (its serving thread's)
  // Guarded by the tracker's mutex.
  bool waiting_ = true;  // between requests (or before the first one)
  bool shut_ = false;    // someone else shut the socket down
  Deadline deadline_;
  // While deadline_ is set, the connection is in one of the tracker's
  // deadline orders: the idle queue when idle_ is set, else the set. The
  // nodes are the connection's own, since every request sets a deadline and
  // clears one.
  bool idle_ = false;
  boost::intrusive::set_member_hook<> deadline_hook_;
  boost::intrusive::list_member_hook<> idle_hook_;
  boost::intrusive::list_member_hook<> live_hook_;  // in the tracker's open connections
  // While its handler waits to hear of a hang-up: the request's context to
  // cancel, and the node in the tracker's list of such connections.
  ContextSource* hang_up_ctx_ = nullptr;
  boost::intrusive::list_member_hook<> hang_up_hook_;
};

class ConnTracker {
 public:
  // Serves a connection's requests until it is done (false) or waits for
  // its client's next request with nothing read (true: it goes back to the
  // poller). The poller may report input that an earlier serve has already
  // read, so the first read must not wait: nothing there means true.
  using Serve = std::function<bool(Conn&)>;

  // Starts the watchdog thread. Workers beyond the first few end after
  // worker_idle without work.
  explicit ConnTracker(std::chrono::milliseconds worker_idle = std::chrono::seconds(10));
  // Waits for every connection to end, then ends the workers and the watchdog.
  ~ConnTracker();

  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

  // Once, before the first Start: how connections are served, and where to
  // say that no more workers can be started. Creates the poller and starts
  // the first workers.
  Result<void> Init(Serve serve, std::function<void(std::string_view)> log = {});

  // Takes the socket; a worker serves it once its client sends the first
  // request, which must come before `deadline`. Fails (closing the socket)
  // when the server is closing or the poller refuses it.
  Result<void> Start(platform::UniqueFd fd, std::string remote, Deadline deadline);

  // The connection waits for its next request under `deadline`. False when
  // the server is closing: the connection must end instead.
  bool Wait(Conn& c, Deadline deadline);
  // The connection has begun a request; closing the server no longer cuts
  // it. The second form also replaces the idle deadline by the header one
  // (none when the header has already arrived or has no limit).
  void Activate(Conn& c);
  void Activate(Conn& c, Deadline header_deadline);
  void SetDeadline(Conn& c, Deadline deadline);
  // A request with a body runs from Begin to EndLongWork: uploads hold
  // their worker for disk writes and flushes, so another worker is started
  // at once whenever fewer than the minimum would be left for the others.
  // Meanwhile the poller does not report the connection, whose body would
  // otherwise wake a waiting worker with every arrival.
  void BeginLongWork(Conn& c);
  void EndLongWork(Conn& c);
  // True once the watchdog or the server has shut the socket down.
  bool WasShut(Conn& c);
  // Until UnwatchHangUp, the watchdog looks at the connection a few times a
  // second and cancels ctx once the client has closed it.
  void WatchHangUp(Conn& c, ContextSource* ctx);
  void UnwatchHangUp(Conn& c);
  // True once the server is closing; no connection is kept alive then.
  bool Closing() const { return closing_.load(std::memory_order_relaxed); }

  // Refuses new connections and shuts down those waiting for a request; the
  // poller reports them, and the workers find them shut and end them.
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
  // The connection's generation and its key in the poller.
  static uint32_t GenerationOf(const Conn& c);
  static uint64_t KeyOf(const Conn& c);
  void ShutLocked(Conn& c);
  // Replaces c's deadline. `idle` puts it at the end of the idle queue when
  // no deadline there is later.
  void SetDeadlineLocked(Conn& c, Deadline deadline, bool idle = false);
  void StartWorkerLocked();
  // Makes the watchdog look again by `at` at the latest; `slack` lets it
  // look up to that much later instead of being woken now.
  void WakeWatchdogLocked(Clock::time_point at, Clock::duration slack);
  void FinishLocked(Conn& c);
  void Work(std::list<std::thread>::iterator self);
  // Whether a report makes this thread the connection's server: not when
  // the connection has ended since, nor when another thread serves it,
  // which is then told to look again.
  Conn* Claim(const platform::Poller::Report& report);
  // Serves c on this thread, then lets it wait in the poller or ends it.
  void ServeHere(Conn& c);
  // This worker took the last one waiting in the poller: the watchdog looks
  // whether all stay busy.
  void NoteNonePolling();
  void Watch();

  const std::chrono::milliseconds worker_idle_;
  // Workers kept however long they wait.
  const size_t min_workers_;
  Serve serve_;
  std::function<void(std::string_view)> log_;
  // Said once until a worker starts again: no more could be started.
  bool worker_limit_logged_ = false;  // guarded by mu_
  std::optional<platform::Poller> poller_;
  std::optional<platform::Wakeup> stop_wake_;  // ends the workers

  std::mutex mu_;
  std::condition_variable ended_;  // a connection ended
  std::condition_variable wake_;   // a deadline came before the planned wake-up
  // Every connection's memory outlives it, for reports that come late.
  SlotPool<Conn> slots_;
  boost::intrusive::list<
      Conn, boost::intrusive::member_hook<Conn, boost::intrusive::list_member_hook<>, &Conn::hang_up_hook_>>
      hang_up_watched_;
  boost::intrusive::list<Conn,
                         boost::intrusive::member_hook<Conn, boost::intrusive::list_member_hook<>, &Conn::live_hook_>>
      conns_;  // the open ones
  std::list<std::thread> workers_;
  size_t long_work_ = 0;  // workers between Begin and EndLongWork
  bool stop_workers_ = false;
  struct ByDeadline {
    bool operator()(const Conn& a, const Conn& b) const { return *a.deadline_ < *b.deadline_; }
  };
  boost::intrusive::multiset<
      Conn, boost::intrusive::compare<ByDeadline>,
      boost::intrusive::member_hook<Conn, boost::intrusive::set_member_hook<>, &Conn::deadline_hook_>>
      deadlines_;
  // The idle deadlines of connections between requests. They all come from
  // one timeout, so the order they are set in is their order: a queue keeps
  // them for the cost of a link each, where the set was, with a search for
  // every request, the busiest part of the book-keeping.
  boost::intrusive::list<Conn,
                         boost::intrusive::member_hook<Conn, boost::intrusive::list_member_hook<>, &Conn::idle_hook_>>
      idle_deadlines_;
  std::vector<std::thread> finished_;
  // When the watchdog will next look at the deadlines on its own.
  Clock::time_point planned_wake_ = Clock::time_point::max();
  std::atomic<bool> closing_ = false;  // written under mu_
  bool stop_ = false;

  // Workers waiting in the poller, when the last one left it, and whether
  // the watchdog has been asked to look at that.
  std::atomic<size_t> polling_ = 0;
  std::atomic<Clock::rep> none_polling_since_ = 0;
  std::atomic<bool> starve_watch_ = false;

  std::thread watchdog_;
};

}  // namespace vira::http::internal
