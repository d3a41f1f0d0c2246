// Change notification for named files: what counts as a change, and that a
// write is seen by the very next look.
#include "platform/file_changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace vira::platform {
namespace {

using testing::TempDir;
using testing::WriteFileText;

// One watch is taken through a series of changes, each checked for whether it counts and whether
// it is reported once.
TEST(FileChanges, SeesWritesToTheNamedFilesOnly) {
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir / "db", "1"));
  // Only "db" exists at this point; "db-wal" is watched by name and its later creation has to
  // count.
  auto watch = FileChanges::Watch(dir.path(), {"db", "db-wal"});
#ifdef _WIN32
  ASSERT_FALSE(watch);
  GTEST_SKIP() << "no synchronous change notification on Windows: " << watch.error().message();
#endif
  ASSERT_TRUE(watch) << watch.error().message();
  // The write that made "db" came before the watch and is not reported.
  EXPECT_FALSE(watch->Changed());

  namespace fs = std::filesystem;
  // The order matters, as each case works on files left by earlier ones: "db-shm" is written in
  // one case and renamed over "db" in the next, and "db-wal" is created before it is removed.
  struct Case {
    const char* what;
    std::function<void()> act;
    bool changed;
  } cases[] = {
      {"a write to a named file", [&] { ASSERT_TRUE(WriteFileText(dir / "db", "2")); }, true},
      {"nothing", [] {}, false},
      {"a named file created", [&] { ASSERT_TRUE(WriteFileText(dir / "db-wal", "w")); }, true},
      {"another file written", [&] { ASSERT_TRUE(WriteFileText(dir / "db-shm", "s")); }, false},
      {"another file renamed over a named one", [&] { fs::rename(dir / "db-shm", dir / "db"); }, true},
      {"a named file removed", [&] { fs::remove(dir / "db-wal"); }, true},
      {"a subdirectory's file written",
       [&] {
         // "sub/db" ends in a watched name but lies one level down, so it must not count.
         fs::create_directory(dir / "sub");
         ASSERT_TRUE(WriteFileText(dir / "sub/db", "x"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    if (c.changed) {
      // Asked before Changed, because Changed takes the pending report away while Quiet leaves it
      // in place. Cases without a relevant change make no demand on Quiet at this point.
      EXPECT_FALSE(watch->Quiet());
    }
    EXPECT_EQ(watch->Changed(), c.changed);
    EXPECT_TRUE(watch->Quiet());
    EXPECT_FALSE(watch->Changed());  // reported once
  }
}

TEST(FileChanges, TheDirectoryGoneMeansEverythingMayHaveChanged) {
  TempDir parent;
  std::filesystem::create_directory(parent / "data");
  auto watch = FileChanges::Watch(parent / "data", {"db"});
#ifdef _WIN32
  GTEST_SKIP() << "no synchronous change notification on Windows";
#endif
  ASSERT_TRUE(watch) << watch.error().message();
  std::filesystem::rename(parent / "data", parent / "moved");
  // Asked twice, since this answer is not used up like an ordinary change: with the directory gone
  // from its path, the watch can no longer vouch for any file.
  EXPECT_TRUE(watch->Changed());
  EXPECT_TRUE(watch->Changed());
  EXPECT_FALSE(watch->Quiet());  // never again
}

}  // namespace
}  // namespace vira::platform
