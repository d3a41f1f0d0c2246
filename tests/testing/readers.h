// Readers for tests of cancellable copies.
#pragma once

#include <algorithm>
#include <span>

#include "base/context.h"
#include "base/io.h"

namespace vira::testing {

// An endless stream of 'c' that cancels `source` during its n-th read (whose
// block it still delivers), so a copy that asks its context before every
// read stops right after it.
class CancellingReader final : public Reader {
 public:
  CancellingReader(ContextSource& source, int n) : source_(source), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (--left_ == 0) source_.Cancel();
    std::fill(buf.begin(), buf.end(), 'c');
    return buf.size();
  }

 private:
  ContextSource& source_;
  int left_;
};

}  // namespace vira::testing
