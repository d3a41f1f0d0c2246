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

}  // namespace

Deadline After(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return std::nullopt;
  return Clock::now() + d;
}

ConnTracker::ConnTracker() : watchdog_([this] { Watch(); }) {}

ConnTracker::~ConnTracker() {
  JoinAll();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
}

Result<void> ConnTracker::Start(platform::UniqueFd fd, std::string remote, Deadline deadline,
                                std::function<void(Conn&)> serve) {
  std::lock_guard lock(mu_);
  if (closing_) return Fail(Error("server is closing"));
  auto conn = std::make_unique<Conn>();
  Conn* c = conn.get();
  c->fd_ = std::move(fd);
  c->remote_ = std::move(remote);
  conns_.push_back(std::move(conn));
  SetDeadlineLocked(*c, deadline);
  try {
    // The thread may finish before the assignment; Finish waits for mu_.
    c->thread_ = std::thread([this, c, serve = std::move(serve)] {
      serve(*c);
      Finish(*c);
    });
  } catch (const std::system_error& e) {
    SetDeadlineLocked(*c, std::nullopt);
    conns_.remove_if([c](const auto& p) { return p.get() == c; });
    return Fail(Errorf("start connection thread: {}", e.what()));
  }
  return Ok();
}

void ConnTracker::Finish(Conn& c) {
  std::lock_guard lock(mu_);
  SetDeadlineLocked(c, std::nullopt);
  finished_.push_back(std::move(c.thread_));
  c.fd_.Reset();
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
  if (*deadline < planned_wake_ - kWatchdogSlack) {
    planned_wake_ = *deadline;
    wake_.notify_all();
  }
}

void ConnTracker::ShutLocked(Conn& c) {
  c.shut_ = true;
  platform::ShutdownSocket(c.fd_.get(), platform::Shutdown::kBoth);
}

void ConnTracker::BeginClose() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (auto& c : conns_)
    if (c->waiting_) ShutLocked(*c);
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
    if (deadlines_.empty()) {
      planned_wake_ = Clock::time_point::max();
      wake_.wait(lock);
      continue;
    }
    auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      Conn* c = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      c->deadline_.reset();
      ShutLocked(*c);
    }
    if (deadlines_.empty()) continue;
    // A copy: the set's entry may be erased while this thread waits.
    const Clock::time_point next = deadlines_.begin()->first;
    planned_wake_ = next;
    wake_.wait_until(lock, next);
  }
}

}  // namespace vira::http::internal
