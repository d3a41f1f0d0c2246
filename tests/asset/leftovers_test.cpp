/*
 * Builds a small asset tree in a scratch directory, runs RemoveLeftovers over it once, then checks
 * both the reported counts and what is left on disk.
 */
#include "asset/leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testing/temp_dir.h"

namespace vira::asset {
namespace {

namespace fs = std::filesystem;

TEST(RemoveLeftovers, TemporariesAndEmptiedShardsGoStoredAssetsStay) {
  vira::testing::TempDir root;
  const std::string hash(64, 'a');
  const std::string other = "bb" + std::string(62, '0');
  fs::create_directories(root / "aa");
  fs::create_directories(root / "bb");
  fs::create_directories(root / "cc");  // empty already
  // Each stream is a temporary object that closes at the end of its statement, so the contents are
  // written out before the sweep starts.
  std::ofstream(root / ("aa/" + hash + ".png")) << "stored";
  std::ofstream(root / ("aa/." + hash + ".upload-1")) << "half";
  std::ofstream(root / ("bb/." + other + ".repair-2")) << "half";
  std::ofstream(root / ("bb/." + other + ".note")) << "not ours";  // no upload or repair name: stays

  auto removed = RemoveLeftovers(root.path());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->Temporaries, 2);
  EXPECT_EQ(removed->EmptyShards, 1);  // cc; bb still holds a file
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    left.insert(vira::testing::Utf8Name(fs::relative(e.path(), root.path())));
  // Compares the whole tree, directories included, so a wrongly deleted file fails as surely as a
  // forgotten one.
  EXPECT_EQ(left, (std::set<std::string>{"aa", "aa/" + hash + ".png", "bb", "bb/." + other + ".note"}));
}

}  // namespace
}  // namespace vira::asset
