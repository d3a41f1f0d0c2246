/*
 * Checks with real threads how a lock that can be held exclusively or shared queues its waiters.
 * Each test takes the lock on the main thread, starts waiters one by one and lets Waiting()
 * confirm each before going on, so the queue order is known rather than left to the scheduler.
 * Guards from Acquire and AcquireShared release at the end of their scope, while lock() and
 * try_lock() need a matching unlock().
 */
#include "base/operation_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vira {
namespace {

// n is the running total of the queue, including waiters that came earlier.
void WaitUntilWaiting(OperationLock& lock, size_t n) {
  while (lock.Waiting() < n) std::this_thread::yield();
}

TEST(OperationLock, WaitersAreServedInTheOrderTheyCame) {
  OperationLock lock;
  lock.lock();
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the loop changes it while the thread runs.
    waiters.emplace_back([&, i] {
      auto guard = lock.Acquire(Context::Background());
      ASSERT_TRUE(guard);
      // The vector has its own mutex, so recording the order does not depend on the lock under
      // test.
      std::lock_guard g(order_mu);
      order.push_back(i);
    });
    WaitUntilWaiting(lock, static_cast<size_t>(i) + 1);
  }
  EXPECT_FALSE(lock.try_lock()) << "taken while others wait for it";
  lock.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// A waiter whose request has gone leaves the queue and never runs; the one
// behind it moves up.
TEST(OperationLock, AWaiterWhoseContextEndsLeavesItsPlace) {
  OperationLock lock;
  lock.lock();
  ContextSource gone(Context::Background());
  std::thread abandoned([&] {
    auto guard = lock.Acquire(gone.context());
    ASSERT_FALSE(guard);
    EXPECT_TRUE(Is(guard.error(), ErrCanceled));
  });
  WaitUntilWaiting(lock, 1);
  // A plain bool is enough, as it is read after join().
  bool second_ran = false;
  std::thread second([&] {
    auto guard = lock.Acquire(Context::Background());
    ASSERT_TRUE(guard);
    second_ran = true;
  });
  WaitUntilWaiting(lock, 2);
  gone.Cancel();
  abandoned.join();
  // The one left is the second thread; the main thread still holds the lock.
  EXPECT_EQ(lock.Waiting(), 1u);
  lock.unlock();
  second.join();
  EXPECT_TRUE(second_ran);

  auto late = ContextSource::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // The holder itself asks again here, so nothing can release the lock and the 20 ms deadline has
  // to end the wait.
  lock.lock();
  auto timed_out = lock.Acquire(late.context());
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded));
  lock.unlock();
  EXPECT_EQ(lock.Waiting(), 0u);
}

// Readers share the lock; an operation that changes things waits for them,
// and readers who come after it wait behind it, so it is never starved.
TEST(OperationLock, ReadersShareItAndQueueBehindAWaitingWriter) {
  OperationLock lock;
  const Context bg = Context::Background();
  auto first = lock.AcquireShared(bg);
  auto second = lock.AcquireShared(bg);
  ASSERT_TRUE(first && second) << "readers hold it together";
  EXPECT_FALSE(lock.try_lock());

  // Hands out tickets: whoever gets the lock first sees 0, the next 1. A value left at -1 means
  // the thread did not get it.
  std::atomic<int> step = 0;
  int writer_saw = -1, late_reader_saw = -1;
  std::thread writer([&] {
    auto guard = lock.Acquire(bg);
    ASSERT_TRUE(guard);
    writer_saw = step.fetch_add(1);
  });
  WaitUntilWaiting(lock, 1);
  std::thread late_reader([&] {
    auto guard = lock.AcquireShared(bg);
    ASSERT_TRUE(guard);
    late_reader_saw = step.fetch_add(1);
  });
  // Reaching two shows that the late reader queued although readers hold the lock at this moment.
  // Each block below moves a guard into a local that dies at once; the writer needs both gone.
  WaitUntilWaiting(lock, 2);
  { auto release_first = std::move(*first); }
  { auto release_second = std::move(*second); }
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_saw, 0);
  EXPECT_EQ(late_reader_saw, 1);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace vira
