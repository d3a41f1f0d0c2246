// Windows has no modes: the access list is what keeps the data directory
// and the directories in it to vira's own account.
#include <gtest/gtest.h>

#include <string>

#include "rideroru/rideroru.h"
#include "testing/access_list.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace vira::rideroru {
namespace {

TEST(WindowsAccess, TheDataDirectoryAndItsDirectoriesAreTheCurrentUsersAlone) {
  if (testing::RunningUnderWine()) GTEST_SKIP() << testing::kWineKeepsNoLists;
  testing::TempDir dir;
  const Layout layout = ResolveLayout(dir / "srv/vira/data");
  auto root = EnsureRoot(layout.Root);
  ASSERT_TRUE(root) << root.error().message();
  auto made = CreateDirectories(layout);
  ASSERT_TRUE(made) << made.error().message();
  for (const std::string& path : {layout.Root, layout.Releases, layout.Assets, layout.Manifests})
    testing::ExpectOnlyCurrentUser(path);
}

}  // namespace
}  // namespace vira::rideroru
