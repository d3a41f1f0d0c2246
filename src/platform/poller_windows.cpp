// The poller over WSAPoll, which takes an array of sockets per call and has
// no set kept in the kernel to change from other threads, as epoll has. The
// set lives here under a mutex; Wait polls a copy of it together with the
// reader of a loopback socket pair, and a change sends a byte on the pair
// so that a round under way starts again with the new set. The same pair
// hears of sockets shut down in this process, which WSAPoll never reports
// (internal/shut_sockets.h). One thread polls at a time; the others queue
// for their turn, so the round's bookkeeping below has one owner.
#include "platform/poller.h"

// Winsock first: <windows.h> alone would bring the old Winsock 1 names.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/syserror.h"
#include "platform/internal/shut_sockets.h"
#include "platform/internal/winsock.h"

namespace vira::platform {

using internal::SocketOf;

struct Poller::State {
  struct Entry {
    uint64_t key;
    bool once;   // a connection: quiet after one report until armed again
    bool armed;  // reported when ready
  };

  explicit State(internal::SocketPair p) : wake(std::move(p)) { internal::AddShutWaker(wake.writer.get()); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { internal::RemoveShutWaker(wake.writer.get()); }

  // Adds e's report to reports[n] when there is room (else a later Wait
  // reports it); a connection's entry is disarmed by the report.
  static void Add(Entry& e, bool hang_up, std::span<Poller::Report> reports, size_t& n) {
    if (n == reports.size()) return;
    reports[n++] = {e.key, hang_up};
    if (e.once) e.armed = false;
  }

  // WSAPoll has no edge-triggered mode: a connection is reported once, then
  // left out of the rounds until armed again. `added`: it is watched
  // already.
  Result<void> Arm(int fd, uint64_t key, bool added) {
    std::lock_guard lock(mu);
    auto it = entries.find(fd);
    if (added != (it != entries.end())) return Fail(SyscallError("watch", added ? ENOENT : EEXIST));
    entries[fd] = Entry{key, true, true};
    Changed();
    return Ok();
  }

  // REQUIRES: mu is held.
  void Changed() {
    if (polling) internal::SendWakeByte(wake.writer.get());
  }

  internal::SocketPair wake;
  std::mutex mu;
  std::unordered_map<int, Entry> entries;
  // Whether a round is under way (a change must interrupt it) and its
  // sockets, for Forget to wait for its end.
  bool polling = false;
  std::vector<int> polled;
  uint64_t rounds = 0;  // rounds ended so far
  std::condition_variable round_ended;
  std::timed_mutex turn;  // held by the thread in Wait
};

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}
Poller::Poller(Poller&&) noexcept = default;
Poller& Poller::operator=(Poller&&) noexcept = default;
Poller::~Poller() = default;

Result<Poller> Poller::Create() {
  VIRA_TRY(internal::SocketPair pair, internal::LoopbackPair());
  return Poller(std::make_unique<State>(std::move(pair)));
}

Result<void> Poller::Watch(int fd, uint64_t key) {
  std::lock_guard lock(state_->mu);
  if (!state_->entries.try_emplace(fd, State::Entry{key, false, true}).second)
    return Fail(SyscallError("watch", EEXIST));
  state_->Changed();
  return Ok();
}

Result<void> Poller::WatchInput(int fd, uint64_t key) { return state_->Arm(fd, key, false); }

Result<void> Poller::Rearm(int fd, uint64_t key) { return state_->Arm(fd, key, true); }

// A served connection is disarmed already: its report disarmed it.
Result<void> Poller::Quiet(int fd, uint64_t) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(fd);
  if (it == state_->entries.end()) return Fail(SyscallError("watch", ENOENT));
  it->second.armed = false;
  return Ok();
}

Result<void> Poller::Resume(int fd, uint64_t key) { return state_->Arm(fd, key, true); }

void Poller::Forget(int fd) {
  std::unique_lock lock(state_->mu);
  state_->entries.erase(fd);
  const auto& polled = state_->polled;
  if (!state_->polling || std::find(polled.begin(), polled.end(), fd) == polled.end()) return;
  // The round under way polls fd: the caller may close it as soon as this
  // returns, and its number may then name a new socket.
  internal::SendWakeByte(state_->wake.writer.get());
  const uint64_t round = state_->rounds;
  state_->round_ended.wait(lock, [&] { return state_->rounds != round; });
}

Result<size_t> Poller::Wait(std::span<Report> reports, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  State& st = *state_;
  std::unique_lock turn(st.turn, std::defer_lock);
  if (timeout_ms < 0) {
    turn.lock();
  } else if (!turn.try_lock_until(deadline)) {
    return size_t{0};
  }
  std::vector<WSAPOLLFD> fds;
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lock(st.mu);
      fds.assign(1, WSAPOLLFD{SocketOf(st.wake.reader.get()), POLLRDNORM, 0});
      st.polled.clear();
      for (auto& [fd, e] : st.entries) {
        if (!e.armed) continue;
        if (internal::IsShut(fd)) {
          State::Add(e, true, reports, n);
          continue;
        }
        fds.push_back({SocketOf(fd), POLLRDNORM, 0});
        st.polled.push_back(fd);
      }
      if (n > 0) return n;
      st.polling = true;
    }

    int wait_ms = timeout_ms;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait_ms);
    const int code = rc < 0 ? ::WSAGetLastError() : 0;

    std::lock_guard lock(st.mu);
    st.polling = false;
    st.polled.clear();
    ++st.rounds;
    st.round_ended.notify_all();
    if (rc < 0) {
      if (code == WSAEINTR) return size_t{0};
      return Fail(internal::SocketError("poll", code));
    }
    if (fds[0].revents) internal::DrainWakeBytes(st.wake.reader.get());
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // Forgotten or re-armed meanwhile: the entry says what holds now.
      auto it = st.entries.find(internal::FdOf(fds[i].fd));
      if (it != st.entries.end() && it->second.armed)
        State::Add(it->second, (fds[i].revents & (POLLHUP | POLLERR)) != 0, reports, n);
    }
    if (n > 0) return n;
    if (timeout_ms >= 0 && Clock::now() >= deadline) return size_t{0};
  }
}

}  // namespace vira::platform
