// The system's case data is reached: letters beyond ASCII lower, and what
// has no simple lower-case form stays as it is.
#include <gtest/gtest.h>

#include "platform/text_case.h"

namespace vira::platform {
namespace {

TEST(LowerCodePointTest, MapsThroughTheSystemsTables) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {U'A', U'a'},           {U'z', U'z'}, {U'7', U'7'}, {U'\u00C4', U'\u00E4'},  // A WITH DIAERESIS
      {U'\u03A3', U'\u03C3'},                                                      // GREEK CAPITAL SIGMA
      {U'\u0416', U'\u0436'},                                                      // CYRILLIC CAPITAL ZHE
      {U'\u00DF', U'\u00DF'},                                                      // SHARP S: no upper and lower pair
      {U'\u4E2D', U'\u4E2D'},                                                      // a letter without case
      {0xD800, 0xD800},                                                            // a lone surrogate is no character
      {0x110000, 0x110000},                                                        // beyond Unicode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(static_cast<unsigned>(LowerCodePoint(c.in)), static_cast<unsigned>(c.want));
  }
}

}  // namespace
}  // namespace vira::platform
