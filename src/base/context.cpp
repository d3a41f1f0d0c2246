/*
 * Implements contexts as a chain of shared State objects, each child holding its parent alive.
 * Cancel records the first reason, then fires the stop source, whose callbacks cancel the children
 * in turn, and wakes waiters. A passed deadline turns into a cancellation only when Err is called,
 * so WaitFor limits its sleep by the deadlines and asks afterwards.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace vira {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  // Cancels a child when its parent is cancelled, with the parent's reason.
  // Plain pointers are safe: the child owns the callback, whose destruction
  // waits for a run under way, and holds its parent alive.
  struct ParentCancels {
    State* child;
    State* parent;
    void operator()() const;
  };

  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::stop_source source;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;  // guarded by mu
  // Declared last, so that it goes first: no run of it outlives the rest.
  std::optional<std::stop_callback<ParentCancels>> on_parent;

  // The first reason wins; later calls change nothing. err is stored before request_stop because
  // the children's callbacks read it, and mu is released by then because they run on this very
  // thread and lock it again.
  void Cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
    cv.notify_all();
  }

  std::optional<Error> Err() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
    }
    if (deadline && Clock::now() >= *deadline) {
      Cancel(ErrDeadlineExceeded);
      // Read again, as another thread may have cancelled first with a different reason.
      std::lock_guard lock(mu);
      return err;
    }
    // A parent whose deadline passed cancels its children when asked.
    if (parent) {
      if (auto perr = parent->Err()) {
        Cancel(*perr);
        return perr;
      }
    }
    return std::nullopt;
  }
};

void Context::State::ParentCancels::operator()() const {
  std::optional<Error> why;
  {
    std::lock_guard lock(parent->mu);
    why = parent->err;
  }
  child->Cancel(why.value_or(ErrCanceled));
}

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

std::optional<Error> Context::Err() const { return state_->Err(); }

Result<void> Context::Check() const {
  if (auto err = Err()) return Fail(*err);
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  // Nothing signals cv when a deadline passes, so the sleep must end there: with a timeout of 5 s
  // and a deadline 2 s away it wakes after 2 s, and Done() then records the expiry and returns
  // true.
  for (State* s = state_.get(); s; s = s->parent.get())
    if (s->deadline && *s->deadline < until) until = *s->deadline;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
  }
  return Done();
}

ContextSource::ContextSource(const Context& parent) : ContextSource(parent, Context::Clock::time_point::max()) {}

ContextSource::ContextSource(const Context& parent, Context::Clock::time_point deadline)
    : ctx_(std::make_shared<Context::State>()) {
  auto& state = *ctx_.state_;
  state.parent = parent.state_;
  // max() stands for no deadline of its own; the parent's is then inherited, and an earlier one of
  // the parent's always takes precedence.
  if (deadline != Context::Clock::time_point::max()) state.deadline = deadline;
  if (parent.state_->deadline && (!state.deadline || *parent.state_->deadline < *state.deadline))
    state.deadline = parent.state_->deadline;
  // Comes last, since the callback runs at once, inside emplace, when the parent is already
  // cancelled; the child then starts out cancelled.
  state.on_parent.emplace(parent.state_->source.get_token(),
                          Context::State::ParentCancels{&state, parent.state_.get()});
}

ContextSource ContextSource::WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return ContextSource(parent, Context::Clock::now() + timeout);
}

ContextSource::~ContextSource() {
  // A moved-from source has no state left to cancel.
  if (ctx_.state_) Cancel();
}

void ContextSource::Cancel() { ctx_.state_->Cancel(ErrCanceled); }

}  // namespace vira
