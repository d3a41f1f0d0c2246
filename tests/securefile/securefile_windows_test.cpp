// Windows has no modes: a private file, and the directory WriteFile makes or
// repairs for it, are private by their access lists.
#include <gtest/gtest.h>

#include <string>

#include "securefile/securefile.h"
#include "testing/access_list.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace vira::securefile {
namespace {

TEST(WindowsAccess, WrittenFilesAndTheirDirectoryAreTheCurrentUsersAlone) {
  if (testing::RunningUnderWine()) GTEST_SKIP() << testing::kWineKeepsNoLists;
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "a/b/manifest.json", "{}"));
  ASSERT_TRUE(testing::WriteFileText(dir / "a/b/other.env", "old"));
  ASSERT_TRUE(WritePrivateFile(dir / "a/b/other.env", "new"));
  for (const std::string& path : {dir / "a/b", dir / "a/b/manifest.json", dir / "a/b/other.env"})
    testing::ExpectOnlyCurrentUser(path);
}

}  // namespace
}  // namespace vira::securefile
