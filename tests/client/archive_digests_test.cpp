// The digest cache deploy keeps between runs: what it finds after a restart,
// and what makes it forget.
#include <gtest/gtest.h>

#include <string>

#include "client/archive_digests.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

using vira::testing::ReadFileText;
using vira::testing::TempDir;
using vira::testing::WriteFileText;

std::string Hex(char c) { return std::string(64, c); }

TEST(ArchiveDigestsTest, RemembersAcrossLoadsOfTheSameFormatOnly) {
  TempDir dir;
  const std::string path = dir.path() + "/cache/vira/archive-digests";  // directories made on demand
  {
    ArchiveDigests cache = ArchiveDigests::Load(path, "zlib 1");
    EXPECT_FALSE(cache.Find(Hex('a')));
    cache.Remember(Hex('a'), {Hex('b'), 123});
    cache.Remember(Hex('c'), {Hex('d'), 456});
    cache.Remember(Hex('a'), {Hex('e'), 789});  // the newest pair wins
  }
  ArchiveDigests again = ArchiveDigests::Load(path, "zlib 1");
  ASSERT_TRUE(again.Find(Hex('a')));
  EXPECT_EQ(again.Find(Hex('a'))->hash, Hex('e'));
  EXPECT_EQ(again.Find(Hex('a'))->size, 789);
  EXPECT_EQ(again.Find(Hex('c'))->hash, Hex('d'));

  // Another zlib or vira may compress the same stream into other bytes.
  EXPECT_FALSE(ArchiveDigests::Load(path, "zlib 2").Find(Hex('a')));
}

TEST(ArchiveDigestsTest, DamagedLinesAreSkippedAndOnlyTheNewestAreKept) {
  TempDir dir;
  const std::string path = dir.path() + "/digests";
  ArchiveDigests::Load(path, "f").Remember(Hex('0'), {Hex('1'), 1});
  std::string text = ReadFileText(path);
  text += Hex('2') + " " + Hex('3') + " 12x\n";              // size not a number
  text += Hex('4') + " " + std::string(63, '5') + "G 12\n";  // not hexadecimal
  text += Hex('6') + " " + Hex('7') + " 0\n";                // no archive is empty
  text += std::string(64, 'A') + " " + Hex('8') + " 12\n";   // uppercase is no digest of ours
  text += "\n" + Hex('9') + " " + Hex('a') + " 42\n";        // after an empty line: kept
  ASSERT_TRUE(WriteFileText(path, text));
  ArchiveDigests cache = ArchiveDigests::Load(path, "f");
  EXPECT_TRUE(cache.Find(Hex('0')));
  for (char c : {'2', '4', '6'}) EXPECT_FALSE(cache.Find(Hex(c))) << c;
  EXPECT_FALSE(cache.Find(std::string(64, 'A')));
  ASSERT_TRUE(cache.Find(Hex('9')));
  EXPECT_EQ(cache.Find(Hex('9'))->size, 42);

  // Remembering more than it keeps drops the oldest.
  for (int i = 0; i < 40; ++i) cache.Remember(fmt::format("{:064x}", i), {Hex('f'), i + 1});
  ArchiveDigests reloaded = ArchiveDigests::Load(path, "f");
  EXPECT_TRUE(reloaded.Find(fmt::format("{:064x}", 39)));
  EXPECT_TRUE(reloaded.Find(fmt::format("{:064x}", 8)));
  EXPECT_FALSE(reloaded.Find(fmt::format("{:064x}", 7)));
  EXPECT_FALSE(reloaded.Find(Hex('0')));
}

TEST(ArchiveDigestsTest, WithoutAPathNothingIsWritten) {
  ArchiveDigests cache = ArchiveDigests::Load("", "f");
  cache.Remember(Hex('a'), {Hex('b'), 1});
  EXPECT_FALSE(cache.Find(Hex('a')));
}

TEST(ArchiveDigestsTest, CacheDirectoryFromTheEnvironment) {
  struct Case {
    config::EnvValues env;
    std::string want;
  } cases[] = {
      {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}, {"LOCALAPPDATA", "C:/l"}}, "/x/vira/archive-digests"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.cache/vira/archive-digests"},
      {{{"LOCALAPPDATA", "C:/l"}}, "C:/l/vira/archive-digests"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultArchiveDigestsPath(config::MapLookupEnv(c.env)), c.want);
}

}  // namespace
}  // namespace vira::client
