/*
 * Turns decimal text into an int64_t in one pass, building the magnitude unsigned and applying the
 * sign last.
 */
#include "config/internal/numbers.h"

#include "base/encoding.h"

namespace vira::config {

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failf("parsing {}: invalid syntax", Quote(text));
  // Accumulate the magnitude as unsigned so INT64_MIN parses.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failf("parsing {}: invalid syntax", Quote(text));
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests value * 10 + digit > limit without computing it, since the product could wrap. For
    // 9223372036854775808, the last digit 8 gives (limit - 8) / 10 = 922337203685477579, below
    // value 922337203685477580, so it overflows; with a minus sign the limit is one higher and it
    // fits.
    if (overflow || value > (limit - digit) / 10) {
      overflow = true;  // keep scanning: bad syntax later still wins, as in Go
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflow) return Failf("parsing {}: value out of range", Quote(text));
  // The subtraction stays unsigned because negating the magnitude 2^63 as a signed number would
  // overflow.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

}  // namespace vira::config
