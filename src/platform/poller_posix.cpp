/*
 * Reports readiness through one epoll set, in which the kernel keeps each descriptor with its key
 * and from which Wait copies the ready keys. Watch is level-triggered and WatchInput
 * edge-triggered; Quiet and Resume swap the mask of a descriptor already added. No table is kept
 * here, so those two must be given the key again.
 */
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/syserror.h"
#include "platform/poller.h"

namespace vira::platform {

// epoll takes changes from any thread while another waits, by itself.
struct Poller::State {
  UniqueFd fd;
};

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Poller::Poller(Poller&&) noexcept = default;
Poller& Poller::operator=(Poller&&) noexcept = default;
Poller::~Poller() = default;

Result<Poller> Poller::Create() {
  UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd.valid()) return Fail(SyscallError("epoll_create1", errno));
  return Poller(std::make_unique<State>(std::move(fd)));
}

// Without EPOLLET, a listener with connections still pending is reported again by the next Wait,
// so one accept per report is enough.
Result<void> Poller::Watch(int fd, uint64_t key) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (::epoll_ctl(state_->fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(SyscallError("epoll_ctl", errno));
  return Ok();
}

namespace {

constexpr uint32_t kInputEdges = EPOLLIN | EPOLLRDHUP | EPOLLET;

Result<void> control(int epoll_fd, int op, int fd, uint32_t events, uint64_t key) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd, op, fd, &ev) != 0) return Fail(SyscallError("epoll_ctl", errno));
  return Ok();
}

}  // namespace

Result<void> Poller::WatchInput(int fd, uint64_t key) {
  return control(state_->fd.get(), EPOLL_CTL_ADD, fd, kInputEdges, key);
}

// Edge-triggered: every arrival is reported anyway.
Result<void> Poller::Rearm(int, uint64_t) { return Ok(); }

// Hang-ups and errors are reported whatever the mask says.
Result<void> Poller::Quiet(int fd, uint64_t key) { return control(state_->fd.get(), EPOLL_CTL_MOD, fd, EPOLLET, key); }

// A change of the mask reports the input already there.
Result<void> Poller::Resume(int fd, uint64_t key) {
  return control(state_->fd.get(), EPOLL_CTL_MOD, fd, kInputEdges, key);
}

// The result is dropped, so forgetting a descriptor that is not watched does nothing.
void Poller::Forget(int fd) { (void)::epoll_ctl(state_->fd.get(), EPOLL_CTL_DEL, fd, nullptr); }

Result<size_t> Poller::Wait(std::span<Report> reports, int timeout_ms) {
  epoll_event events[64];
  // With 100 ready and room for 100, 64 are returned and the rest are left for a later call. An
  // empty span gives 0, which epoll_wait refuses with EINVAL.
  int max = static_cast<int>(std::min<size_t>(reports.size(), std::size(events)));
  int n = ::epoll_wait(state_->fd.get(), events, max, timeout_ms);
  if (n < 0) {
    // Looks like a timeout to the caller, even when timeout_ms is -1.
    if (errno == EINTR) return size_t{0};
    return Fail(SyscallError("epoll_wait", errno));
  }
  for (int i = 0; i < n; ++i)
    reports[static_cast<size_t>(i)] = {events[i].data.u64,
                                       (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
  return static_cast<size_t>(n);
}

}  // namespace vira::platform
