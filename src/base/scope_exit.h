// Runs a clean-up on every way out of a scope unless cancelled first.
#pragma once

#include <utility>

namespace vira {

template <class F>
class ScopeExit {
 public:
  ScopeExit(F f) : f_(std::move(f)) {}  // NOLINT: implicit from a lambda on purpose
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  // The work is committed: the clean-up must not run.
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace vira
