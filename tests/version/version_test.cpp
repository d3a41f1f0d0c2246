/*
 * Checks the version text: Format builds three labelled lines, and formatBuildDate brings several
 * date forms to one layout with a numeric offset.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace vira::version {
namespace {

TEST(Version, Format) {
  EXPECT_EQ(Format("0.2.0", "abc", "2026-11-12T12:55:22Z"),
            "Version: 0.2.0\nCommit: abc\nBuild Time: 2026-11-12 12:55:22 +00:00");
  // A part of spaces alone counts as missing, just like an empty one.
  EXPECT_EQ(Format(" ", "", ""), "Version: unknown\nCommit: unknown\nBuild Time: unknown");
}

TEST(Version, BuildDateForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-11-12T12:55:22Z", "2026-11-12 12:55:22 +00:00"},
      {"2026-11-12T12:55:22.5+08:00", "2026-11-12 12:55:22 +08:00"},
      {"  2026-11-12T12:55:22.123456789-03:30 ", "2026-11-12 12:55:22 -03:30"},
      {"2026-11-12 12:55:22.123456 +0000 UTC", "2026-11-12 12:55:22 +00:00"},
      {"2026-11-12 12:55:22.5 +0800 CST", "2026-11-12 12:55:22 +08:00"},
      {"2026-11-12 12:55:22 -0500 EST", "2026-11-12 12:55:22 -05:00"},
      {"yesterday", "yesterday"},
      {"2026-02-30T12:55:22Z", "2026-02-30T12:55:22Z"},  // no such day
      {"2026-11-12T12:55:22.1234567890Z", "2026-11-12T12:55:22.1234567890Z"},
  };
  // Fractions are cut, not rounded: 22.5 gives 22. The offset is kept without converting to UTC,
  // and a zone name is dropped. Input that cannot be read, such as ten fraction digits, comes back
  // unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formatBuildDate(c.in), c.want);
  }
}

}  // namespace
}  // namespace vira::version
