/*
 * Deletes queued paths one at a time, in the order handed over, on a thread the object owns; one
 * condition variable both wakes that thread for work and tells Wait that nothing is left.
 */
#include "release/remover.h"

#include "platform/links.h"

namespace vira::release {

Remover::Remover(std::function<void(const std::string&, const Error&)> on_failure)
    : on_failure_(std::move(on_failure)), thread_([this](std::stop_token stop) { run(stop); }) {}

Remover::~Remover() {
  thread_.request_stop();
  changed_.notify_all();
}

void Remover::Remove(std::string path) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(path));
  }
  changed_.notify_all();
}

void Remover::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void Remover::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The lock is given up for the slow deletion so that Remove can still queue paths; busy_ keeps
    // Wait from returning meanwhile.
    lock.unlock();
    auto removed = platform::RemoveAll(path);
    if (!removed && on_failure_) on_failure_(path, removed.error());
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace vira::release
