// The asset side of a deploy: every file hashed under its key, one entry per
// content, the manifest the service's parser accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "client/deploy.h"
#include "config/vira.h"
#include "release/documents.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

using vira::testing::TempDir;
using vira::testing::WriteFileText;

// Four files with three different contents must give three assets. The test then recomputes the
// hashes itself and passes the manifest through the service's parser.
TEST(CollectAssetsTest, KeysSortedAndOnePerContent) {
  TempDir dir;
  std::filesystem::create_directories(dir / "img/deep");
  // The upper-case extension has to come out as "png", or this file and its copy below would get
  // different keys.
  ASSERT_TRUE(WriteFileText(dir / "img/logo.PNG", "png bytes"));
  ASSERT_TRUE(WriteFileText(dir / "img/deep/copy.png", "png bytes"));  // same content, same key
  ASSERT_TRUE(WriteFileText(dir / "paper.pdf", "pdf bytes"));
  ASSERT_TRUE(WriteFileText(dir / "font.woff2", ""));

  auto assets = CollectAssets(Context::Background(), dir.path());
  ASSERT_TRUE(assets) << assets.error().message();
  ASSERT_EQ(assets->size(), 3u);
  for (size_t i = 0; i < assets->size(); ++i) {
    const AssetFile& a = (*assets)[i];
    SCOPED_TRACE(a.Path);
    // The key is the first two hex digits of the hash, a slash, the whole hash and the extension.
    EXPECT_EQ(a.Key, a.Hash.substr(0, 2) + "/" + a.Hash + "." + a.Extension);
    if (i > 0) {
      // Strictly less, so this proves both the order and that no key occurs twice.
      EXPECT_LT((*assets)[i - 1].Key, a.Key);
    }
  }
  // Looks an asset up by content and extension, not by path, since which of two equal files is
  // kept is not fixed here. It returns -1 when nothing matches, as 0 is the valid size of the
  // empty font.
  auto find = [&](std::string_view content, std::string_view ext) {
    std::string hash = Sha256Hex(content);
    for (const AssetFile& a : *assets)
      if (a.Hash == hash && a.Extension == ext) return static_cast<int64_t>(a.Size);
    return int64_t{-1};
  };
  EXPECT_EQ(find("png bytes", "png"), 9);
  EXPECT_EQ(find("pdf bytes", "pdf"), 9);
  EXPECT_EQ(find("", "woff2"), 0);

  auto manifest = release::ParseManifest(ManifestJSON(*assets), config::VIRA{}.ManifestAssets);
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_EQ(manifest->Assets.size(), 3u);
  // The parsed manifest has to start with the same key as the collected list.
  EXPECT_EQ(manifest->Assets[0].Key, (*assets)[0].Key);
}

TEST(CollectAssetsTest, RefusesFilesTheStoreWouldNotTake) {
  const struct {
    const char* file;
    const char* error;  // "@" stands for the directory
  } cases[] = {
      {"tool.exe", "assets: @/tool.exe: extension \"exe\" is not allowed"},
      {"README", "assets: @/README: extension \"\" is not allowed"},
#ifndef _WIN32  // Windows drops a name's trailing dot: "logo." is stored as "logo"
      {"logo.", "assets: @/logo.: extension \"\" is not allowed"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh directory for each case, so the one bad file is the only possible cause of the
    // error.
    TempDir dir;
    ASSERT_TRUE(WriteFileText(dir / c.file, "x"));
    auto assets = CollectAssets(Context::Background(), dir.path());
    ASSERT_FALSE(assets);
    EXPECT_EQ(assets.error().message(), dir.Expand(c.error));
  }
}

// What file managers and tools leave beside media is named, not refused.
TEST(CollectAssetsTest, LeavesOutWhatIsNoMedia) {
  TempDir dir;
  std::filesystem::create_directories(dir / "img");
  std::filesystem::create_directories(dir / ".git");
  // Each file holds its own name as content, so no two are equal and none can vanish as a
  // duplicate. ".git/x.png" has an allowed extension, so the directory it lies in has to count
  // too.
  for (const char* file : {"logo.png", ".DS_Store", ".png", "img/Thumbs.db", "img/DESKTOP.INI", ".git/x.png"})
    ASSERT_TRUE(WriteFileText(dir / file, file));
  std::vector<std::string> left_out;
  auto assets = CollectAssets(Context::Background(), dir.path(), &left_out);
  ASSERT_TRUE(assets) << assets.error().message();
  ASSERT_EQ(assets->size(), 1u);
  EXPECT_EQ((*assets)[0].RelPath, "logo.png");
  // The paths are relative to the directory and in byte order, where upper case sorts before
  // lower: ".DS_Store" before ".git/x.png".
  EXPECT_EQ(left_out,
            (std::vector<std::string>{".DS_Store", ".git/x.png", ".png", "img/DESKTOP.INI", "img/Thumbs.db"}));
}

}  // namespace
}  // namespace vira::client
