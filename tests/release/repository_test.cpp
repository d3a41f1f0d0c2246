/*
 * Checks how the release repository reads rows that something else has written. One test puts
 * creation times into the table with plain SQL and reads them back; the other changes rows through
 * a second database handle while one Repository keeps listing them.
 */
#include <gtest/gtest.h>

#include "release/service_fixture.h"

namespace vira::release {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RepositoryTest : public ServiceFixture {};

// Rows written by other tools (or an older vira) may carry any RFC 3339 form;
// this service writes whole UTC seconds.
TEST_F(RepositoryTest, CreationTimesInEveryRFC3339Form) {
  const std::string id = "20260101T000000Z-aaaaaa";
  AddRelease(id, 0);
  const SystemTime midnight{seconds(1767225600)};  // 2026-01-01T00:00:00Z
  // Offsets are applied and fractions kept: 02:00:00.5 at +02:00 is half a second past midnight
  // UTC, and 23:30 at -00:30 falls on midnight of the next day. A space for the T, 30 February and
  // an offset of 24 hours are refused.
  struct Case {
    std::string stored;
    std::optional<SystemTime> want;  // none: the row is refused
  } cases[] = {
      {"2026-01-01T00:00:00Z", midnight},
      {"2026-01-01t00:00:00z", midnight},
      {"2026-01-01T02:00:00.5+02:00", midnight + milliseconds(500)},
      {"2025-12-31T23:30:00.000000001-00:30", midnight + std::chrono::nanoseconds(1)},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(db_->Exec(Context::Background(), "UPDATE releases SET created_at = ? WHERE id = ?", {c.stored, id}));
    auto got = repository().Get(Context::Background(), id);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->CreatedAt, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "release " + id + " has invalid creation time: parsing time " + c.stored + " as RFC 3339 failed");
    }
  }
}

// A second handle on the same file stands for another process.
TEST_F(RepositoryTest, ListFollowsEveryChangeAtOnce) {
  const Context bg = Context::Background();
  AddRelease("20260101T000000Z-aaaaaa", 0);
  // One repository serves all the listings, so a list it kept from an earlier call would show up
  // as stale.
  Repository repo = repository();
  auto ids = [&] {
    std::vector<std::string> out;
    auto listed = repo.List(bg);
    EXPECT_TRUE(listed) << listed.error().message();
    if (listed)
      for (const Release& r : **listed) out.push_back(r.ID);
    return out;
  };
  EXPECT_EQ(ids(), std::vector<std::string>{"20260101T000000Z-aaaaaa"});
  // Nothing has changed since the first call, so this one may be answered from a kept list.
  EXPECT_EQ(ids(), std::vector<std::string>{"20260101T000000Z-aaaaaa"});

  auto other = database::Open(bg, layout_.Database);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(NewRepository(other->get()).Delete(bg, "20260101T000000Z-aaaaaa"));
  EXPECT_EQ(ids(), std::vector<std::string>{});

  AddRelease("20260102T000000Z-bbbbbb", 1);  // through another repository on this handle
  EXPECT_EQ(ids(), std::vector<std::string>{"20260102T000000Z-bbbbbb"});
  // The number of rows stays at one, so comparing counts would miss this change.
  ASSERT_TRUE((*other)->Exec(bg, "UPDATE releases SET id = ? WHERE id = ?",
                             {"20260102T000000Z-cccccc", "20260102T000000Z-bbbbbb"}));
  EXPECT_EQ(ids(), std::vector<std::string>{"20260102T000000Z-cccccc"});
}

}  // namespace
}  // namespace vira::release
