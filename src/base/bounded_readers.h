// Reader wrappers that bound a stream: by length and by cancellation.
#pragma once

#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/io.h"

namespace vira {

// Reads at most `limit` bytes of its source, then reports the end of the
// stream (unlike LimitReader, which fails past its limit). Callers that must
// tell "exactly at the limit" from "more" set the limit one above what they
// accept and look at the count.
class CappedReader final : public Reader {
 public:
  CappedReader(Reader& source, uint64_t limit) : source_(source), remaining_(limit) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (remaining_ == 0 || buf.empty()) return size_t{0};
    if (buf.size() > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
    VIRA_TRY(size_t n, source_.Read(buf));
    remaining_ -= n;
    return n;
  }

 private:
  Reader& source_;
  uint64_t remaining_;
};

// Asks the context before every read, so a long copy stops within one block
// of a cancellation; the read then fails with the context's error.
class ContextReader final : public Reader {
 public:
  ContextReader(const Context& ctx, Reader& source) : ctx_(ctx), source_(source) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (auto err = ctx_.Err()) return Fail(*err);
    return source_.Read(buf);
  }

 private:
  const Context& ctx_;
  Reader& source_;
};

}  // namespace vira
