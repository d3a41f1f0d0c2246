#include "http/internal/conn_tracker.h"
#include "platform/fd.h"
#include "platform/socket.h"

#include <algorithm>
#include <system_error>

namespace vira::http::internal {

namespace {

// How late the watchdog may enforce a deadline. Every request sets a header
// deadline shortly before its idle one ends; waking the watchdog for each of
// them cost two context switches and a round on the tracker's mutex per
// request under load. A deadline that falls this close to the planned wake-up
// is enforced then instead.
constexpr auto kWatchdogSlack = std::chrono::milliseconds(100);
// How long a connection may wait for a worker while every worker is busy
// before another one is started.
constexpr auto kStarved = std::chrono::milliseconds(20);

}  // namespace

Deadline After(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return std::nullopt;
  return Clock::now() + d;
}

// Idle workers kept however long they wait, for the next burst.
constexpr size_t kSpareWorkers = 2;
// Workers started as soon as connections wait for one. Requests that only
// read finish in well under a millisecond, so a few workers per core serve
// them with the fewest threads competing for the cores; more would only
// add switching.
size_t eagerWorkers() { return std::max<size_t>(8, 4 * std::thread::hardware_concurrency()); }

ConnTracker::ConnTracker(std::chrono::milliseconds worker_idle)
    : worker_idle_(worker_idle), eager_workers_(eagerWorkers()), watchdog_([this] { Watch(); }) {}

ConnTracker::~ConnTracker() {
  JoinAll();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    stop_workers_ = true;
  }
  wake_.notify_all();
  work_.notify_all();
  watchdog_.join();
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  Reap();
}

void ConnTracker::Init(Serve serve, platform::Poller* poller) {
  std::lock_guard lock(mu_);
  serve_ = std::move(serve);
  poller_ = poller;
}

Result<void> ConnTracker::Start(platform::UniqueFd fd, std::string remote, Deadline deadline) {
  std::lock_guard lock(mu_);
  if (closing_) return Fail(Error("server is closing"));
  auto conn = std::make_unique<Conn>();
  Conn* c = conn.get();
  c->fd_ = std::move(fd);
  c->remote_ = std::move(remote);
  c->key_ = next_key_++;
  conns_.push_back(std::move(conn));
  by_key_[c->key_] = c;
  SetDeadlineLocked(*c, deadline);
  if (!ParkLocked(*c)) {
    FinishLocked(*c);
    return Fail(Error("watch connection: poller refused it"));
  }
  return Ok();
}

void ConnTracker::Resume(uint64_t key) {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  // A report can outlive its connection's park, or the connection itself.
  if (it == by_key_.end() || !it->second->parked_) return;
  it->second->parked_ = false;
  DispatchLocked(*it->second);
}

bool ConnTracker::ParkLocked(Conn& c) {
  c.parked_ = true;
  if (poller_ && poller_->WatchOnce(c.fd_.get(), c.key_, c.polled_)) {
    c.polled_ = true;
    return true;
  }
  c.parked_ = false;
  return false;
}

void ConnTracker::DispatchLocked(Conn& c) {
  ready_.push_back({&c, Clock::now()});
  waiting_for_worker_.store(ready_.size(), std::memory_order_relaxed);
  if (idle_workers_ >= ready_.size()) {
    work_.notify_one();
    return;
  }
  if (workers_.size() < eager_workers_) {
    StartWorkerLocked();
  } else {
    // The watchdog starts more workers if the queue's head waits too long.
    // Asked on every queued connection: its last look may have found the
    // queue empty, or a free worker that others took since.
    WakeWatchdogLocked(ready_.front().since + kStarved);
  }
  if (workers_.empty()) {
    // Out of threads, and none running to take it.
    ready_.pop_back();
    waiting_for_worker_.store(ready_.size(), std::memory_order_relaxed);
    FinishLocked(c);
  }
}

void ConnTracker::StartWorkerLocked() {
  try {
    // The worker cannot use its iterator before this returns: it needs mu_.
    auto it = workers_.emplace(workers_.end());
    *it = std::thread([this, it] { Work(it); });
  } catch (const std::system_error&) {
    workers_.pop_back();  // out of threads: the queue waits for a running worker
  }
}

void ConnTracker::Work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (ready_.empty() && !stop_workers_) {
      ++idle_workers_;
      bool got = work_.wait_for(lock, worker_idle_, [this] { return !ready_.empty() || stop_workers_; });
      --idle_workers_;
      if (!got && idle_workers_ >= kSpareWorkers) break;
    }
    if (ready_.empty()) break;
    Conn* c = ready_.front().conn;
    ready_.pop_front();
    waiting_for_worker_.store(ready_.size(), std::memory_order_relaxed);
    lock.unlock();
    bool park = serve_(*c);
    lock.lock();
    // A server that is closing keeps no connection waiting.
    if (!park || closing_ || !ParkLocked(*c)) FinishLocked(*c);
  }
  // Joined by Reap or the destructor; a worker ended by the destructor is
  // already out of the list.
  if (!stop_workers_) {
    finished_.push_back(std::move(*self));
    workers_.erase(self);
  }
}

void ConnTracker::FinishLocked(Conn& c) {
  SetDeadlineLocked(c, std::nullopt);
  if (c.polled_ && poller_) poller_->Forget(c.fd_.get());
  c.fd_.Reset();
  by_key_.erase(c.key_);
  conns_.remove_if([&c](const auto& p) { return p.get() == &c; });
  ended_.notify_all();
}

bool ConnTracker::Wait(Conn& c, Deadline deadline) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  c.waiting_ = true;
  SetDeadlineLocked(c, deadline);
  return true;
}

void ConnTracker::Activate(Conn& c) {
  std::lock_guard lock(mu_);
  c.waiting_ = false;
}

void ConnTracker::Activate(Conn& c, Deadline header_deadline) {
  std::lock_guard lock(mu_);
  c.waiting_ = false;
  SetDeadlineLocked(c, header_deadline);
}

void ConnTracker::SetDeadline(Conn& c, Deadline deadline) {
  std::lock_guard lock(mu_);
  SetDeadlineLocked(c, deadline);
}

bool ConnTracker::WasShut(Conn& c) {
  std::lock_guard lock(mu_);
  return c.shut_;
}

bool ConnTracker::Closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void ConnTracker::SetDeadlineLocked(Conn& c, Deadline deadline) {
  if (c.deadline_) deadlines_.erase({*c.deadline_, &c});
  c.deadline_ = deadline;
  if (!deadline) return;
  deadlines_.insert({*deadline, &c});
  WakeWatchdogLocked(*deadline);
}

void ConnTracker::WakeWatchdogLocked(Clock::time_point at) {
  if (at < planned_wake_ - kWatchdogSlack) {
    planned_wake_ = at;
    wake_.notify_all();
  }
}

bool ConnTracker::OthersWaiting() const { return waiting_for_worker_.load(std::memory_order_relaxed) > 0; }

void ConnTracker::ShutLocked(Conn& c) {
  c.shut_ = true;
  platform::ShutdownSocket(c.fd_.get(), platform::Shutdown::kBoth);
}

void ConnTracker::BeginClose() {
  std::lock_guard lock(mu_);
  closing_ = true;
  std::vector<Conn*> parked;
  for (auto& c : conns_) {
    if (c->waiting_) ShutLocked(*c);
    if (c->parked_) parked.push_back(c.get());
  }
  // The accept loop that would resume them is ending.
  for (Conn* c : parked) {
    c->parked_ = false;
    DispatchLocked(*c);
  }
}

bool ConnTracker::WaitAllEnded(const Context& ctx) {
  // Wakes the wait below when ctx is cancelled; deadlines are waited for
  // directly. The callback may run on this very thread, inside ctx.Done()
  // below, so it must not take mu_; a wake-up lost to that costs one round
  // of the bounded wait.
  std::stop_callback on_cancel(ctx.StopToken(), [this] { ended_.notify_all(); });
  std::unique_lock lock(mu_);
  while (!conns_.empty()) {
    if (ctx.Done()) return false;
    auto until = Clock::now() + std::chrono::milliseconds(250);
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    ended_.wait_until(lock, until);
  }
  return true;
}

void ConnTracker::ShutAll() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) ShutLocked(*c);
}

void ConnTracker::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void ConnTracker::JoinAll() {
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return conns_.empty(); });
  }
  Reap();
}

void ConnTracker::Watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      Conn* c = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      c->deadline_.reset();
      ShutLocked(*c);
    }
    // Every worker is held up (an upload, a lock) while connections wait:
    // one more worker, and a look again shortly after.
    Clock::time_point next = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
    // While connections queue, look again until the queue is empty: a free
    // worker seen now may be taken by others before it gets to the head.
    if (!ready_.empty()) {
      if (idle_workers_ == 0 && ready_.front().since + kStarved <= now) StartWorkerLocked();
      next = std::min(next, std::max(ready_.front().since + kStarved, now + kStarved / 4));
    }
    planned_wake_ = next;
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      // A copy: the entries may change while this thread waits.
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace vira::http::internal
