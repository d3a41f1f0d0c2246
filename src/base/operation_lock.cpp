#include "base/operation_lock.h"

#include <algorithm>

namespace vira {

bool OperationLock::wait(const Context* ctx) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  auto my_turn = [&] { return !held_ && queue_.front() == ticket; };
  bool ready = true;
  if (!ctx) {
    turn_.wait(lock, my_turn);
  } else if (auto deadline = ctx->Deadline()) {
    ready = turn_.wait_until(lock, ctx->StopToken(), *deadline, my_turn);
  } else {
    ready = turn_.wait(lock, ctx->StopToken(), my_turn);
  }
  if (!ready) {
    // Leaving may make another waiter the first in line.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    turn_.notify_all();
    return false;
  }
  queue_.pop_front();
  held_ = true;
  return true;
}

Result<OperationLock::Guard> OperationLock::Acquire(const Context& ctx) {
  VIRA_CHECK(ctx.Check());
  if (!wait(&ctx)) return Fail(ctx.Err().value_or(ErrCanceled));
  return Guard(this);
}

void OperationLock::lock() { (void)wait(nullptr); }

bool OperationLock::try_lock() {
  std::lock_guard lock(mu_);
  if (held_ || !queue_.empty()) return false;
  held_ = true;
  return true;
}

size_t OperationLock::Waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void OperationLock::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  turn_.notify_all();
}

}  // namespace vira
