// The change generation: unchanged by reads, new after any write, from this
// handle or another on the same file (as the command line beside a service).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "database/database.h"
#include "testing/temp_dir.h"

namespace vira::database {
namespace {

const Context kBg = Context::Background();

// Two handles on one database with a table: the service's, and another
// process's such as the command line's.
class ChangeGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open(kBg, dir_ / "vira.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    auto other_opened = Open(kBg, dir_ / "vira.db");
    ASSERT_TRUE(other_opened) << other_opened.error().message();
    other = std::move(*other_opened);
    ASSERT_TRUE(db->Exec(kBg, "CREATE TABLE t (v INTEGER)"));
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db, other;
};

TEST_F(ChangeGeneration, NewAfterEveryWriteFromAnyHandle) {
  uint64_t g = db->ChangeGeneration();
#ifdef _WIN32
  EXPECT_NE(db->ChangeGeneration(), g);
  GTEST_SKIP() << "without change notification every call is a new generation";
#endif
  {
    auto rows = db->Query(kBg, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows && rows->Next().value_or(false));
  }
  EXPECT_EQ(db->ChangeGeneration(), g) << "a read is no change";

  ASSERT_TRUE(db->Exec(kBg, "INSERT INTO t VALUES (1)"));
  uint64_t after_own = db->ChangeGeneration();
  EXPECT_NE(after_own, g);
  EXPECT_EQ(db->ChangeGeneration(), after_own);

  ASSERT_TRUE(other->Exec(kBg, "INSERT INTO t VALUES (2)"));
  EXPECT_NE(db->ChangeGeneration(), after_own);
}

// Callers on many threads at once, as the request workers are: once a
// write by another handle has returned, no caller that begins after it may
// get the generation from before it, whichever thread took the event.
TEST_F(ChangeGeneration, AWriteIsSeenByEveryLaterCallerOnAnyThread) {
  db->ChangeGeneration();

  struct Round {
    uint64_t before = 0;   // the generation just before the write
    bool written = false;  // the write has returned
  };
  std::mutex mu;
  Round round;
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!done) {
        Round seen;
        {
          std::lock_guard lock(mu);
          seen = round;
        }
        if (db->ChangeGeneration() == seen.before && seen.written) ++stale;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const uint64_t before = db->ChangeGeneration();
    {
      std::lock_guard lock(mu);
      round = {before, false};
    }
    if (!other->Exec(kBg, "INSERT INTO t VALUES (1)")) {
      ADD_FAILURE() << "insert failed";
      break;
    }
    {
      std::lock_guard lock(mu);
      round.written = true;
    }
    std::this_thread::yield();
  }
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace vira::database
