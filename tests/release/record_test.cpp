/*
 * Pins the form of a release ID, a UTC second followed by six lowercase hex digits, and the
 * conversion of a Release into its Summary, where times become text in whole seconds.
 */
#include "release/record.h"

#include <gtest/gtest.h>

#include <regex>

namespace vira::release {
namespace {

TEST(ReleaseID, NewIDIsUTCSecondsAndHexSuffix) {
  using namespace std::chrono;
  // The 987 milliseconds must be cut off, not rounded: the ID says 100213, not 100214.
  SystemTime t = sys_days(year(2026) / 1 / 12) + hours(10) + minutes(2) + seconds(13) + milliseconds(987);
  auto id = NewID(t);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("20260112T100213Z-[0-9a-f]{6}"))) << *id;
  EXPECT_TRUE(ValidID(*id));
}

TEST(ReleaseID, Validity) {
  // Being made of digits is not enough, the date has to exist: 29 February passes in 2024 and
  // fails in 2025. The last entry starts with a full-width digit.
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"20260112T100213Z-3fa9c1", true},   {"20240229T235959Z-000000", true},
      {"20260112T100213Z-3FA9C1", false},  {"20260112T100213Z3fa9c1", false},
      {"20260112T240213Z-3fa9c1", false},  {"20260112T100260Z-3fa9c1", false},
      {"20260431T100213Z-3fa9c1", false},  {"20260231T000000Z-000000", false},
      {"20250229T000000Z-000000", false},  {"latest", false},
      {"20260112T100213Z-3fa9c1 ", false}, {"２0260112T100213Z-3fa9c1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidID(c.id), c.valid);
  }
}

TEST(ReleaseSummary, CopiesFieldsAndTruncatesTime) {
  using namespace std::chrono;
  Release r;
  r.ID = "20260112T100213Z-3fa9c1";
  r.CreatedAt = sys_days(year(2026) / 1 / 12) + hours(10) + minutes(2) + seconds(13) + milliseconds(500);
  r.ThemeCommits = {{"t", "c"}};
  r.DirtySources = {"a", "b"};
  // Whether a release is current is passed in by the caller.
  Summary s = r.Summarize(true);
  EXPECT_EQ(s.CreatedAt, "2026-01-12T10:02:13Z");
  EXPECT_EQ(s.ThemeCommits, r.ThemeCommits);
  EXPECT_EQ(s.DirtySources, r.DirtySources);
  EXPECT_TRUE(s.IsCurrent);
}

}  // namespace
}  // namespace vira::release
