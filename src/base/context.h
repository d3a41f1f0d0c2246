// Cancellation and deadlines, passed to everything that blocks or loops.
//
// A Context is a cheap handle. Background() is never cancelled and has no
// deadline. A ContextSource derives a child from a parent: the child is
// cancelled when the source cancels it (or is destroyed), when the parent is
// cancelled, or when its deadline passes. Err() says why, as one of the two
// sentinels below. Deadlines are noticed by whoever asks (Err, Done, WaitFor);
// loops ask before every block of work, so no timer thread is needed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace vira {

// "context canceled"
extern const Error ErrCanceled;
// "context deadline exceeded"
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background();

  // Null while the context is live; otherwise ErrCanceled or ErrDeadlineExceeded.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The same as a Result, for VIRA_CHECK(ctx.Check()).
  Result<void> Check() const;

  std::optional<Clock::time_point> Deadline() const;

  // A token that is stopped when the context is cancelled (not when only its
  // deadline passes unobserved; see WaitFor).
  std::stop_token StopToken() const;

  // Blocks until the context is done or `timeout` has passed, whichever comes
  // first. Returns true when the context is done.
  bool WaitFor(Clock::duration timeout) const;

 private:
  friend class ContextSource;
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Owns a derived context and the right to cancel it; cancels on destruction.
class ContextSource {
 public:
  explicit ContextSource(const Context& parent);
  ContextSource(const Context& parent, Context::Clock::time_point deadline);
  static ContextSource WithTimeout(const Context& parent, Context::Clock::duration timeout);

  ContextSource(ContextSource&&) noexcept = default;
  ContextSource& operator=(ContextSource&&) noexcept = default;
  ~ContextSource();

  const Context& context() const { return ctx_; }
  void Cancel();

 private:
  Context ctx_;
};

}  // namespace vira
