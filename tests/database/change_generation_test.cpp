// The change generation: unchanged by reads, new after any write, from this
// handle or another on the same file (as the command line beside a service).
#include <gtest/gtest.h>

#include "database/database.h"
#include "testing/temp_dir.h"

namespace vira::database {
namespace {

const Context kBg = Context::Background();

TEST(ChangeGeneration, NewAfterEveryWriteFromAnyHandle) {
  testing::TempDir dir;
  auto db = Open(kBg, dir / "vira.db");
  ASSERT_TRUE(db) << db.error().message();
  auto other = Open(kBg, dir / "vira.db");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*db)->Exec(kBg, "CREATE TABLE t (v INTEGER)"));

  uint64_t g = (*db)->ChangeGeneration();
#ifdef _WIN32
  EXPECT_NE((*db)->ChangeGeneration(), g);
  GTEST_SKIP() << "without change notification every call is a new generation";
#endif
  {
    auto rows = (*db)->Query(kBg, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows && rows->Next().value_or(false));
  }
  EXPECT_EQ((*db)->ChangeGeneration(), g) << "a read is no change";

  ASSERT_TRUE((*db)->Exec(kBg, "INSERT INTO t VALUES (1)"));
  uint64_t after_own = (*db)->ChangeGeneration();
  EXPECT_NE(after_own, g);
  EXPECT_EQ((*db)->ChangeGeneration(), after_own);

  ASSERT_TRUE((*other)->Exec(kBg, "INSERT INTO t VALUES (2)"));
  EXPECT_NE((*db)->ChangeGeneration(), after_own);
}

}  // namespace
}  // namespace vira::database
