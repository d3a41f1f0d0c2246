// Readers for tests of streams and cancellable copies.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>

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

// Serves content in reads of at most `chunk` bytes. Before each read the
// hook sees the offset reached so far and may fail the read.
class SteeredReader final : public Reader {
 public:
  using Hook = std::function<std::optional<Error>(size_t offset)>;
  explicit SteeredReader(std::string content, Hook hook = {}, size_t chunk = 16384)
      : content_(std::move(content)), hook_(std::move(hook)), chunk_(chunk) {}

  Result<size_t> Read(std::span<char> buf) override {
    ++reads_;
    if (hook_)
      if (auto err = hook_(offset_)) return std::unexpected(*err);
    size_t n = std::min({buf.size(), chunk_, content_.size() - offset_});
    content_.copy(buf.data(), n, offset_);
    offset_ += n;
    return n;
  }
  size_t reads() const { return reads_; }
  size_t offset() const { return offset_; }

 private:
  std::string content_;
  Hook hook_;
  size_t chunk_;
  size_t offset_ = 0;
  size_t reads_ = 0;
};

}  // namespace vira::testing
