#include "base/limit_reader.h"

#include <algorithm>

namespace vira {

Result<size_t> LimitReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  // One byte more than allowed is asked for, so the excess is seen without
  // waiting for a read that happens to be larger.
  int64_t allowance = left_ < INT64_MAX ? std::max<int64_t>(left_ + 1, 1) : left_;
  if (static_cast<uint64_t>(allowance) < buf.size()) buf = buf.first(static_cast<size_t>(allowance));
  VIRA_TRY(size_t n, inner_.Read(buf));
  left_ -= static_cast<int64_t>(n);
  if (left_ < 0) return Fail(over_limit_);
  return n;
}

}  // namespace vira
