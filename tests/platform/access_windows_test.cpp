// The access list RestrictToCurrentUser leaves, read back from the system.
#include <gtest/gtest.h>

#include <string>

#include "base/syserror.h"
#include "platform/access.h"
#include "platform/platform.h"
#include "testing/access_list.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace vira::platform {
namespace {

using testing::TempDir;

using testing::ExpectOnlyCurrentUser;
using testing::kWineKeepsNoLists;

// A file and a directory get the same treatment and must end with the same kind of list. Under
// Wine the calls are still made and must succeed, but the lists are not read back.
TEST(RestrictToCurrentUser, LeavesOneProtectedEntryForTheCurrentUser) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFileText(dir / "file", "x"));
  ASSERT_TRUE(MakeDir(dir / "sub", 0700));
  for (const std::string& path : {dir / "file", dir / "sub"}) {
    auto done = RestrictToCurrentUser(path);
    ASSERT_TRUE(done) << done.error().message();
    if (!testing::RunningUnderWine()) ExpectOnlyCurrentUser(path);
  }
  // Stands after the loop, because GTEST_SKIP leaves the test at once and the calls above would
  // otherwise not run.
  if (testing::RunningUnderWine()) GTEST_SKIP() << kWineKeepsNoLists;
}

// A file moved over the old one brings its own list; the old one's goes.
TEST(RestrictToCurrentUser, AReplacementCarriesItsOwnList) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFileText(dir / "target", "old"));
  ASSERT_TRUE(testing::WriteFileText(dir / "new", "new"));
  // Restricted while still under its first name, so the file has its final list by the time it
  // appears as the target.
  ASSERT_TRUE(RestrictToCurrentUser(dir / "new"));
  ASSERT_TRUE(ReplaceFile(dir / "new", dir / "target"));
  if (testing::RunningUnderWine()) GTEST_SKIP() << kWineKeepsNoLists;
  ExpectOnlyCurrentUser(dir / "target");
}

TEST(RestrictToCurrentUser, AMissingPathIsTheSystemsErrorUnwrapped) {
  TempDir dir;
  auto done = RestrictToCurrentUser(dir / "missing");
  ASSERT_FALSE(done);
  EXPECT_TRUE(IsNotExist(done.error()));
  // The message has neither operation nor path, so a caller that wants them in its own error has
  // to add them.
  EXPECT_EQ(done.error().message(), "no such file or directory");
}

}  // namespace
}  // namespace vira::platform
