#include "http/internal/conn_tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace vira::http::internal {

namespace {

// How late the watchdog may enforce a deadline. Every request sets an idle
// deadline when it ends; waking the watchdog for each of them cost two
// context switches and a round on the tracker's mutex per request under
// load. A deadline that falls this close to the planned wake-up is enforced
// then instead.
constexpr auto kWatchdogSlack = std::chrono::milliseconds(100);
// How long every worker may be busy before another one is started.
constexpr auto kStarved = std::chrono::milliseconds(20);
// The most workers there may be: far more than the cores, for handlers that
// wait on disks and clients, yet a bound under any number of clients.
constexpr size_t kMaxWorkers = 512;
// How often a connection whose handler waits on its client's behalf is
// looked at for a hang-up.
constexpr auto kHangUpLook = std::chrono::milliseconds(200);
// The poller's key that ends the workers. A connection's key is its slot
// in the high half and its generation in the low one; no slot has
// SlotPool::kFull's number, so no connection has this key.
constexpr uint64_t kStopKey = UINT64_MAX;

// Whether a worker serves a connection, in the low bits of Conn::owner_,
// none of them set while it waits in the poller.
constexpr uint64_t kServed = 1;  // a worker serves it
constexpr uint64_t kAgain = 2;   // and the poller has reported it meanwhile
constexpr uint64_t kHangUp = 4;  // in a report that said the peer hung up

uint64_t OwnerWord(uint32_t generation, uint64_t bits = 0) { return (uint64_t{generation} << 3) | bits; }
uint32_t GenerationIn(uint64_t owner) { return static_cast<uint32_t>(owner >> 3); }

// Workers kept however long they wait. Handlers block now and then (the
// database, the disk), so a couple per core keep the cores busy; more would
// only add switching, and the watchdog adds workers when all are held up.
size_t minWorkers() { return std::max<size_t>(2, 2 * std::thread::hardware_concurrency()); }

}  // namespace

// Only FinishLocked moves the generation on, so the serving thread (or
// Start, before the poller knows the connection) reads it without a race.
uint32_t ConnTracker::GenerationOf(const Conn& c) { return GenerationIn(c.owner_.load(std::memory_order_relaxed)); }
uint64_t ConnTracker::KeyOf(const Conn& c) { return (uint64_t{c.slot_} << 32) | GenerationOf(c); }

Deadline After(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return std::nullopt;
  return Clock::now() + d;
}

ConnTracker::ConnTracker(std::chrono::milliseconds worker_idle)
    : worker_idle_(worker_idle), min_workers_(minWorkers()), watchdog_([this] { Watch(); }) {}

ConnTracker::~ConnTracker() {
  JoinAll();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    stop_workers_ = true;
    if (stop_wake_) stop_wake_->Signal();
  }
  wake_.notify_all();
  watchdog_.join();
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  Reap();
}

Result<void> ConnTracker::Init(Serve serve, std::function<void(std::string_view)> log) {
  VIRA_TRY(platform::Poller poller, platform::Poller::Create());
  VIRA_TRY(platform::Wakeup wake, platform::Wakeup::Create());
  VIRA_CHECK(poller.Watch(wake.fd(), kStopKey));
  std::lock_guard lock(mu_);
  serve_ = std::move(serve);
  log_ = std::move(log);
  poller_ = std::move(poller);
  stop_wake_ = std::move(wake);
  while (workers_.size() < min_workers_) {
    size_t before = workers_.size();
    StartWorkerLocked();
    if (workers_.size() == before) break;
  }
  if (workers_.empty()) return Fail(Error("start workers: out of threads"));
  return Ok();
}

Result<void> ConnTracker::Start(platform::UniqueFd fd, std::string remote, Deadline deadline) {
  std::lock_guard lock(mu_);
  if (closing_) return Fail(Error("server is closing"));
  const uint32_t slot = slots_.Take();
  if (slot == SlotPool<Conn>::kFull) return Fail(Error("server has too many connections"));
  Conn* c = &slots_.At(slot);
  c->slot_ = slot;
  c->fd_ = std::move(fd);
  c->remote_ = std::move(remote);
  c->first_request = true;
  c->peer_hung_up = false;
  c->quiet_ = false;
  c->waiting_ = true;
  c->shut_ = false;
  conns_.push_back(*c);
  SetDeadlineLocked(*c, deadline);
  // Once watched, a worker may take it at any moment. That worker reads the
  // fields set above after the poller's system call has handed it the
  // report of this registration, which orders them before its reads.
  if (!poller_->WatchInput(c->fd(), KeyOf(*c))) {
    c->fd_.Reset();  // never watched: nothing to forget
    FinishLocked(*c);
    return Fail(Error("watch connection: poller refused it"));
  }
  return Ok();
}

void ConnTracker::StartWorkerLocked() {
  auto refused = [&](std::string_view why) {
    if (worker_limit_logged_ || !log_) return;
    worker_limit_logged_ = true;
    log_(fmt::format("http: no worker started ({}); {} workers go on serving", why, workers_.size()));
  };
  // Every worker may block on its client, so clients alone must not decide
  // how many threads there are.
  if (workers_.size() >= kMaxWorkers) return refused("at the limit");
  try {
    // The worker cannot use its iterator before this returns: it needs mu_.
    auto it = workers_.emplace(workers_.end());
    *it = std::thread([this, it] { Work(it); });
    worker_limit_logged_ = false;
  } catch (const std::system_error& e) {
    workers_.pop_back();  // out of threads: the running workers go on
    refused(e.what());
  }
}

void ConnTracker::Work(std::list<std::thread>::iterator self) {
  const int idle_ms = static_cast<int>(worker_idle_.count());
  for (;;) {
    platform::Poller::Report report;
    polling_.fetch_add(1);
    auto n = poller_->Wait({&report, 1}, idle_ms);
    const bool got_conn = n && *n == 1 && report.key != kStopKey;
    if (polling_.fetch_sub(1) == 1 && got_conn) NoteNonePolling();
    if (got_conn) {
      if (Conn* c = Claim(report)) ServeHere(*c);
      continue;
    }
    std::lock_guard lock(mu_);
    if (stop_workers_) return;  // joined by the destructor
    // A quiet spell: the workers beyond the first few end.
    if (n && *n == 0 && workers_.size() > min_workers_ + long_work_) {
      finished_.push_back(std::move(*self));  // joined by Reap
      workers_.erase(self);
      return;
    }
  }
}

Conn* ConnTracker::Claim(const platform::Poller::Report& report) {
  Conn& c = slots_.At(static_cast<uint32_t>(report.key >> 32));
  const uint32_t generation = static_cast<uint32_t>(report.key);
  uint64_t owner = c.owner_.load(std::memory_order_acquire);
  for (;;) {
    if (GenerationIn(owner) != generation) return nullptr;  // it has ended: the slot is another's or free
    const bool free = (owner & kServed) == 0;
    const uint64_t next = free ? OwnerWord(generation, kServed) : owner | kAgain | (report.hang_up ? kHangUp : 0);
    if (next == owner) return nullptr;  // its server will look again already
    if (c.owner_.compare_exchange_weak(owner, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (!free) return nullptr;
      if (report.hang_up) c.peer_hung_up = true;
      return &c;
    }
  }
}

void ConnTracker::ServeHere(Conn& c) {
  const uint32_t generation = GenerationOf(c);
  for (;;) {
    bool park = serve_(c);
    if (!park || closing_ || !poller_->Rearm(c.fd(), KeyOf(c))) break;
    // Once free another worker may take it: no look at c after.
    uint64_t served = OwnerWord(generation, kServed);
    if (c.owner_.compare_exchange_strong(served, OwnerWord(generation), std::memory_order_acq_rel)) return;
    // Reported while it was served, maybe for input not read yet: serve it
    // again, which finds out without waiting.
    if (c.owner_.fetch_and(~(kAgain | kHangUp), std::memory_order_acq_rel) & kHangUp) c.peer_hung_up = true;
  }
  std::lock_guard lock(mu_);
  FinishLocked(c);
}

void ConnTracker::NoteNonePolling() {
  none_polling_since_.store(Clock::now().time_since_epoch().count());
  if (starve_watch_.exchange(true)) return;
  std::lock_guard lock(mu_);
  WakeWatchdogLocked(Clock::now() + kStarved, {});
}

void ConnTracker::FinishLocked(Conn& c) {
  SetDeadlineLocked(c, std::nullopt);
  if (c.fd_.valid()) poller_->Forget(c.fd());
  c.fd_.Reset();
  c.remote_.clear();
  conns_.erase(conns_.iterator_to(c));
  // Reports still on their way name the old generation and are dropped.
  c.owner_.store(OwnerWord(GenerationOf(c) + 1), std::memory_order_release);
  slots_.Give(c.slot_);
  ended_.notify_all();
}

bool ConnTracker::Wait(Conn& c, Deadline deadline) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  c.waiting_ = true;
  SetDeadlineLocked(c, deadline, true);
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

void ConnTracker::BeginLongWork(Conn& c) {
  // Best effort: reports that go on only wake a worker for nothing.
  c.quiet_ = poller_->Quiet(c.fd(), KeyOf(c)).has_value();
  std::lock_guard lock(mu_);
  ++long_work_;
  if (workers_.size() - long_work_ < min_workers_ && !stop_workers_) StartWorkerLocked();
}

void ConnTracker::EndLongWork(Conn& c) {
  if (c.quiet_) {
    c.quiet_ = false;
    // Never reported again otherwise: end it rather than leave it hanging.
    if (!poller_->Resume(c.fd(), KeyOf(c))) platform::ShutdownSocket(c.fd(), platform::Shutdown::kBoth);
  }
  std::lock_guard lock(mu_);
  --long_work_;
}

void ConnTracker::WatchHangUp(Conn& c, ContextSource* ctx) {
  std::lock_guard lock(mu_);
  if (c.hang_up_ctx_) return;
  c.hang_up_ctx_ = ctx;
  hang_up_watched_.push_back(c);
  WakeWatchdogLocked(Clock::now() + kHangUpLook, {});
}

void ConnTracker::UnwatchHangUp(Conn& c) {
  std::lock_guard lock(mu_);
  if (!c.hang_up_ctx_) return;
  c.hang_up_ctx_ = nullptr;
  if (c.hang_up_hook_.is_linked()) hang_up_watched_.erase(hang_up_watched_.iterator_to(c));
}

bool ConnTracker::WasShut(Conn& c) {
  std::lock_guard lock(mu_);
  return c.shut_;
}

void ConnTracker::SetDeadlineLocked(Conn& c, Deadline deadline, bool idle) {
  if (c.deadline_ && c.idle_) {
    idle_deadlines_.erase(idle_deadlines_.iterator_to(c));
  } else if (c.deadline_) {
    deadlines_.erase(deadlines_.iterator_to(c));
  }
  c.deadline_ = deadline;
  if (!deadline) return;
  c.idle_ = idle && (idle_deadlines_.empty() || *idle_deadlines_.back().deadline_ <= *deadline);
  if (c.idle_) {
    idle_deadlines_.push_back(c);
  } else {
    deadlines_.insert(c);
  }
  WakeWatchdogLocked(*deadline, kWatchdogSlack);
}

void ConnTracker::WakeWatchdogLocked(Clock::time_point at, Clock::duration slack) {
  if (at < planned_wake_ - slack) {
    planned_wake_ = at;
    wake_.notify_all();
  }
}

void ConnTracker::ShutLocked(Conn& c) {
  c.shut_ = true;
  platform::ShutdownSocket(c.fd(), platform::Shutdown::kBoth);
}

void ConnTracker::BeginClose() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (auto& c : conns_)
    if (c.waiting_) ShutLocked(c);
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
  for (auto& c : conns_) ShutLocked(c);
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
    while (!deadlines_.empty() && *deadlines_.begin()->deadline_ <= now) {
      Conn& c = *deadlines_.begin();
      deadlines_.erase(deadlines_.begin());
      c.deadline_.reset();
      ShutLocked(c);
    }
    while (!idle_deadlines_.empty() && *idle_deadlines_.front().deadline_ <= now) {
      Conn& c = idle_deadlines_.front();
      idle_deadlines_.pop_front();
      c.deadline_.reset();
      ShutLocked(c);
    }
    Clock::time_point next = Clock::time_point::max();
    // Handlers that wait on behalf of a client that may leave. Cancelling
    // under mu_ is safe: UnwatchHangUp takes it before the context ends.
    for (auto it = hang_up_watched_.begin(); it != hang_up_watched_.end();) {
      Conn& c = *it;
      if (!platform::PeerGone(c.fd())) {
        ++it;
        continue;
      }
      it = hang_up_watched_.erase(it);
      c.hang_up_ctx_->Cancel();
    }
    if (!hang_up_watched_.empty()) next = now + kHangUpLook;
    if (!deadlines_.empty()) next = std::min(next, *deadlines_.begin()->deadline_);
    if (!idle_deadlines_.empty()) next = std::min(next, *idle_deadlines_.front().deadline_);
    // Every worker is held up (uploads, a lock): one more, and a look again
    // shortly after. The flag goes down before the count is read, so a
    // worker that leaves the poller after the read finds it down and asks
    // for another look.
    if (starve_watch_.exchange(false) && polling_.load() == 0 && !stop_workers_) {
      starve_watch_ = true;
      const Clock::time_point since{Clock::duration(none_polling_since_.load())};
      if (now - since >= kStarved) {
        StartWorkerLocked();
        none_polling_since_.store(now.time_since_epoch().count());
        next = std::min(next, now + kStarved);
      } else {
        next = std::min(next, since + kStarved);
      }
    }
    planned_wake_ = next;
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace vira::http::internal
