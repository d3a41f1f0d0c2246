// A lock for long operations that people wait on: waiters are served in the
// order they came, and a waiter whose context ends stops waiting and leaves
// its place to the next one. Readers (a listing) may hold it together; an
// operation that changes things holds it alone.
//
// std::mutex orders nobody, so a rollback queued behind an upload could
// watch later arrivals overtake it; and it cannot be left, so a waiter whose
// client has gone would still run its operation once its turn came.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace vira {

class OperationLock {
 public:
  // Holds the lock (alone or shared, as taken) until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), shared_(other.shared_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_) return;
      if (shared_) {
        lock_->unlockShared();
      } else {
        lock_->unlock();
      }
    }

   private:
    friend class OperationLock;
    Guard(OperationLock* lock, bool shared) : lock_(lock), shared_(shared) {}
    OperationLock* lock_;
    bool shared_;
  };

  // Waits for the lock, alone, behind everyone who asked before. Fails with
  // ctx's error (ErrCanceled, ErrDeadlineExceeded) when ctx ends first.
  Result<Guard> Acquire(const Context& ctx);
  // The same, shared with other readers: for work that only reads what the
  // operations change. Readers that arrive while nobody waits go in at once.
  Result<Guard> AcquireShared(const Context& ctx);

  // Acquire without a context, for std::lock_guard: start-up work and tests
  // that nobody else waits for.
  void lock();
  void unlock();
  // Takes the lock alone when it is free and nobody waits for it.
  bool try_lock();

  // How many wait for the lock now.
  size_t Waiting();

 private:
  struct Waiter {
    explicit Waiter(bool s) : shared(s) {}
    bool shared;
    std::condition_variable_any turn;
    bool granted = false;  // guarded by mu_: the lock is this waiter's now
  };

  // Queues, then waits: true once the lock is held, false when ctx (if
  // any) ended first.
  bool wait(bool shared, const Context* ctx);
  void unlockShared();
  // Hands the lock to the waiters at the head of the queue that can have it
  // now. REQUIRES: mu_ is held.
  void grantLocked();

  std::mutex mu_;
  bool held_ = false;          // alone; guarded by mu_
  size_t readers_ = 0;         // sharing it; guarded by mu_
  std::deque<Waiter*> queue_;  // in order of arrival; guarded by mu_
};

}  // namespace vira
