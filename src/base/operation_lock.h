// A mutex for long operations that people wait on: waiters are served in the
// order they came, and a waiter whose context ends stops waiting and leaves
// its place to the next one.
//
// std::mutex orders nobody, so a rollback queued behind an upload could
// watch later arrivals overtake it; and it cannot be left, so a waiter whose
// client has gone would still run its operation once its turn came.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace vira {

class OperationLock {
 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    friend class OperationLock;
    explicit Guard(OperationLock* lock) : lock_(lock) {}
    OperationLock* lock_;
  };

  // Waits for the lock behind everyone who asked before. Fails with ctx's
  // error (ErrCanceled, ErrDeadlineExceeded) when ctx ends first.
  Result<Guard> Acquire(const Context& ctx);

  // The same without a context, for std::lock_guard: start-up work and
  // tests that nobody else waits for.
  void lock();
  void unlock();
  // Takes the lock when it is free and nobody waits for it.
  bool try_lock();

  // How many wait for the lock now.
  size_t Waiting();

 private:
  // Queues, then waits: true once the lock is held, false when ctx (if
  // any) ended first.
  bool wait(const Context* ctx);

  std::mutex mu_;
  std::condition_variable_any turn_;
  bool held_ = false;           // guarded by mu_
  uint64_t next_ticket_ = 0;    // guarded by mu_
  std::deque<uint64_t> queue_;  // waiting tickets in order; guarded by mu_
};

}  // namespace vira
