#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vira {
namespace {

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\fx y\t ", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xE2\x80\x8Ax\xC2\x85", "x"},      // U+200A, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is no space
      {"x\xC3\xA9", "x\xC3\xA9"},          // a non-space multi-byte tail stays
      {"\xFF \x80", "\xFF \x80"},          // invalid bytes stop trimming
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(TrimSpace(in), want);
  }
}

// Leading zeros count for nothing; nine digits, the most the function takes,
// still fit.
TEST(DigitsValue, Values) {
  const std::pair<std::string, int> cases[] = {
      {"0", 0},
      {"7", 7},
      {"10", 10},
      {"007", 7},
      {"2026", 2026},
      {"0000", 0},
      {"123456789", 123456789},
      {"999999999", 999999999},
  };
  for (const auto& [digits, want] : cases) {
    SCOPED_TRACE(digits);
    EXPECT_EQ(DigitsValue(digits), want);
  }
}

}  // namespace
}  // namespace vira
