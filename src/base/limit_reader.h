// A byte stream cut off after a number of bytes, with a caller-chosen error.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/io.h"

namespace vira {

// Passes at most `limit` bytes of `inner` through. The first byte beyond them
// is still read, so a stream of exactly `limit` bytes ends cleanly while a
// longer one fails with `over_limit` at the read that meets the excess (the
// bytes of that read are dropped); every later read fails the same way.
// `inner` is borrowed and must outlive the reader.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& inner, int64_t limit, Error over_limit)
      : inner_(inner), left_(limit), over_limit_(std::move(over_limit)) {}

  Result<size_t> Read(std::span<char> buf) override;

  // Bytes still allowed; negative once the limit was passed.
  int64_t left() const { return left_; }

 private:
  Reader& inner_;
  int64_t left_;
  Error over_limit_;
};

}  // namespace vira
