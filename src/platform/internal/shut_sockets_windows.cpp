#include "platform/internal/shut_sockets.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/internal/winsock.h"

namespace vira::platform::internal {

namespace {

// Wakers are only sent a byte under the lock, never called back, so a
// poller may ask IsShut while holding its own lock without any order
// between the two locks to keep.
struct Book {
  std::mutex mu;
  std::unordered_set<int> shut;
  std::vector<int> wakers;
};

Book& book() {
  static Book b;
  return b;
}

}  // namespace

void MarkShut(int fd) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  b.shut.insert(fd);
  for (int writer : b.wakers) SendWakeByte(writer);
}

bool IsShut(int fd) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  return b.shut.contains(fd);
}

void ForgetShut(int fd) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  b.shut.erase(fd);
}

void AddShutWaker(int writer) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  b.wakers.push_back(writer);
}

void RemoveShutWaker(int writer) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  std::erase(b.wakers, writer);
}

}  // namespace vira::platform::internal
