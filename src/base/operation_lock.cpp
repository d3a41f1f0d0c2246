/*
 * Ownership is held in held_, readers_ and a queue of waiters, all under mu_. A request that
 * cannot go in at once queues and sleeps. A release, or a waiter that gives up, calls grantLocked,
 * which records the new ownership before waking its waiter, so the woken thread has nothing left
 * to take.
 */
#include "base/operation_lock.h"

#include <algorithm>

namespace vira {

bool OperationLock::wait(bool shared, const Context* ctx) {
  std::unique_lock lock(mu_);
  // A reader also queues behind a waiting writer, so a stream of readers cannot starve it.
  if (!held_ && queue_.empty() && (shared || readers_ == 0)) {
    if (shared) {
      ++readers_;
    } else {
      held_ = true;
    }
    return true;
  }
  // Each waiter sleeps on its own condition and is woken alone, with the
  // lock already handed to it: waking every waiter at each release made a
  // busy lock cost a stampede per operation.
  Waiter me(shared);
  queue_.push_back(&me);
  auto granted = [&] { return me.granted; };
  bool ready = true;
  if (!ctx) {
    me.turn.wait(lock, granted);
  } else if (auto deadline = ctx->Deadline()) {
    ready = me.turn.wait_until(lock, ctx->StopToken(), *deadline, granted);
  } else {
    ready = me.turn.wait(lock, ctx->StopToken(), granted);
  }
  // Still ungranted, so me is still queued; it must come out before this stack object dies.
  if (!ready) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
    grantLocked();  // those behind may go now
  }
  return ready;
}

void OperationLock::grantLocked() {
  // With reader, reader, writer queued, both readers enter and the writer stays at the head until
  // readers_ is 0.
  while (!queue_.empty() && !held_) {
    Waiter* next = queue_.front();
    if (next->shared) {
      ++readers_;
    } else if (readers_ == 0) {
      held_ = true;
    } else {
      return;
    }
    queue_.pop_front();
    next->granted = true;
    // Notified under mu_: once that is free, the waiter may return and destroy its Waiter.
    next->turn.notify_one();
  }
}

Result<OperationLock::Guard> OperationLock::Acquire(const Context& ctx) {
  VIRA_CHECK(ctx.Check());
  if (!wait(false, &ctx)) return Fail(ctx.Err().value_or(ErrCanceled));
  return Guard(this, false);
}

Result<OperationLock::Guard> OperationLock::AcquireShared(const Context& ctx) {
  VIRA_CHECK(ctx.Check());
  if (!wait(true, &ctx)) return Fail(ctx.Err().value_or(ErrCanceled));
  return Guard(this, true);
}

void OperationLock::lock() { (void)wait(false, nullptr); }

bool OperationLock::try_lock() {
  std::lock_guard lock(mu_);
  if (held_ || readers_ > 0 || !queue_.empty()) return false;
  held_ = true;
  return true;
}

size_t OperationLock::Waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void OperationLock::unlock() {
  std::lock_guard lock(mu_);
  held_ = false;
  grantLocked();
}

void OperationLock::unlockShared() {
  std::lock_guard lock(mu_);
  --readers_;
  grantLocked();
}

}  // namespace vira
