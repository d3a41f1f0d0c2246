/*
 * Checks two ways of writing a time and the parser for one of them. The UTC form has whole seconds
 * and a Z; it is formatted, read back and then tried against many near misses. The local form adds
 * a fraction and the offset of the zone in force, which each row sets through a ScopedTimeZone.
 * Most rows start from the fixed instant that At() returns, so their expected texts differ just in
 * the part being tested.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/time_zone.h"

namespace vira {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-11-12T12:55:22Z plus extra.
SystemTime At(nanoseconds extra = 0ns) { return sys_days{2026y / November / 12} + 12h + 55min + 22s + extra; }

using vira::testing::ScopedTimeZone;

TEST(RFC3339UTC, FormatsWholeSeconds) {
  // One second before the epoch must land on the previous day, so the split into days has to round
  // down, not towards zero. The 2262 row lies close to the end of a signed 64-bit count of
  // nanoseconds, which runs out in April of that year.
  const struct {
    SystemTime t;
    std::string want;
  } cases[] = {
      {At(), "2026-11-12T12:55:22Z"},
      {At(999'999'999ns), "2026-11-12T12:55:22Z"},  // fractions are dropped
      {SystemTime{}, "1970-01-01T00:00:00Z"},
      {SystemTime{} - 1s, "1969-12-31T23:59:59Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {sys_days{2000y / March / 1}, "2000-03-01T00:00:00Z"},
      {sys_days{2262y / January / 1}, "2262-01-01T00:00:00Z"},
  };
  // The way back is compared with the time rounded down, as the text has lost the fraction:
  // 22.999999999 s returns as 22 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339UTC(c.t), c.want);
    // And reads back as the whole second it names.
    EXPECT_EQ(ParseRFC3339UTC(c.want), floor<seconds>(c.t));
  }
}

TEST(RFC3339UTC, ParsesValidDates) {
  const struct {
    std::string text;
    SystemTime want;
  } cases[] = {
      {"2026-11-12T12:55:22Z", At()},
      {"1970-01-01T00:00:00Z", SystemTime{}},
      {"1969-12-31T23:59:59Z", SystemTime{} - 1s},
      {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},        // leap year
      {"2000-02-29T12:00:00Z", sys_days{2000y / February / 29} + 12h},  // leap year by the 400 rule
      {"2026-12-31T23:59:59Z", sys_days{2026y / December / 31} + 23h + 59min + 59s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser returns an optional; an empty one equals no time, so a refused text fails here as
    // well.
    EXPECT_EQ(ParseRFC3339UTC(c.text), c.want);
  }
}

// Only the one form is accepted: fractions, offsets and every other
// spelling RFC 3339 or ISO 8601 allow are refused.
TEST(RFC3339UTC, RefusesEverythingElse) {
  // The rows go from wrong endings through other separators, short fields and stray spaces to
  // well-formed numbers out of range. "+026" keeps the right length, so neither a length check nor
  // a number parser that takes signs would refuse it.
  for (const char* text : {
           "",
           "2026-11-12T12:55:22",
           "2026-11-12T12:55:22.5Z",
           "2026-11-12T12:55:22.000Z",
           "2026-11-12T12:55:22+00:00",
           "2026-11-12T12:55:22+01:00",
           "2026-11-12T12:55:22-05:00",
           "2026-11-12t12:55:22Z",
           "2026-11-12T12:55:22z",
           "2026-11-12 12:55:22Z",
           "20261112T125522Z",
           "2026/11/12T12:55:22Z",
           "2026-1-12T12:55:22Z",
           "2026-11-12T2:55:22Z",
           " 2026-11-12T12:55:22Z",
           "2026-11-12T12:55:22Z ",
           "2026-11-12T12:55:22Z\n",
           "+026-11-12T12:55:22Z",
           "2026-11-12T12:55:2aZ",
           "2026-13-12T12:55:22Z",
           "2026-00-12T12:55:22Z",
           "2026-11-00T12:55:22Z",
           "2026-11-31T12:55:22Z",  // November has 30 days
           "2025-02-29T12:55:22Z",  // no leap year
           "2100-02-29T12:55:22Z",  // no leap year by the 100 rule
           "2026-11-12T24:00:00Z",
           "2026-11-12T12:60:22Z",
           "2026-11-12T12:55:61Z",
       }) {
    EXPECT_FALSE(ParseRFC3339UTC(text).has_value()) << '"' << text << '"';
  }
}

// Trailing zeros of the fraction are dropped, and with them the dot: 500 ms gives ".5", 1 us
// ".000001", a whole second nothing. A zero offset is written as Z.
TEST(RFC3339NanoLocal, FractionsAndOffsets) {
  // POSIX zone strings count westwards, so their sign is the reverse of the printed one: "CET-1"
  // gives +01:00 and "EST5" -05:00. For "NST3:30", 12:55:22 minus 3:30 is 09:25:22.
  const struct {
    const char* zone;
    SystemTime t;
    std::string want;
  } cases[] = {
      // POSIX rules, so that no zone database is needed.
      {"UTC0", At(), "2026-11-12T12:55:22Z"},
      {"UTC0", At(500ms), "2026-11-12T12:55:22.5Z"},
      {"UTC0", At(120ms), "2026-11-12T12:55:22.12Z"},
      {"UTC0", At(123'456'789ns), "2026-11-12T12:55:22.123456789Z"},
      {"UTC0", At(1us), "2026-11-12T12:55:22.000001Z"},
      {"UTC0", At(1ns), "2026-11-12T12:55:22.000000001Z"},
      {"CET-1", At(500ms), "2026-11-12T13:55:22.5+01:00"},
      {"EST5", At(), "2026-11-12T07:55:22-05:00"},
      {"NST3:30", At(10ms), "2026-11-12T09:25:22.01-03:30"},
      {"NPT-5:45", At(), "2026-11-12T18:40:22+05:45"},
      // The local date, not the UTC one.
      {"CET-1", sys_days{2026y / December / 31} + 23h + 30min, "2027-01-01T00:30:00+01:00"},
      {"EST5", sys_days{2027y / January / 1} + 1h, "2026-12-31T20:00:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.want);
    // Declared inside the loop, so one row's zone ends before the next row sets its own; it must
    // stand before the formatting call that depends on it.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(FormatRFC3339NanoLocal(c.t), c.want);
  }
}

}  // namespace
}  // namespace vira
