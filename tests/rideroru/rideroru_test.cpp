/*
 * Tests the steps that prepare a data directory: EnsureRoot creates or accepts the root,
 * ResolveLayout derives the paths below it, and CreateDirectories makes releases, assets and
 * manifests in that order. They run against real temporary directories and compare modes, exact
 * messages and the entries left after a refusal. Mode checks apply only where the host has modes,
 * and the link tests are skipped where links cannot be made. In expected texts "@" stands for the
 * temporary directory, whose name changes from run to run.
 */
#include "rideroru/rideroru.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vira::rideroru {
namespace {

namespace fs = std::filesystem;
using testing::ListDir;
using testing::ModeOf;
using testing::TempDir;
using testing::WriteFileText;

using testing::kWindows;
using testing::SetModeOf;

// mkdir takes the umask's bits off the requested mode, so the same exact modes under each mask
// show that the result does not depend on it. Created parents get 0700, and only the data
// directory itself gets 0711, which lets others pass through without listing it.
TEST(EnsureRoot, CreatesMissingDirectoriesAndSetsModesWhateverTheUmask) {
  for (mode_t mask : testing::kUmasks) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    testing::ScopedUmask umask(mask);
    ASSERT_TRUE(EnsureRoot(dir / "srv/vira/data"));
    EXPECT_TRUE(fs::is_directory(testing::FsPath(dir / "srv/vira/data")));
    if (testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(dir / "srv"), 0700);
      EXPECT_EQ(ModeOf(dir / "srv/vira"), 0700);
      EXPECT_EQ(ModeOf(dir / "srv/vira/data"), 0711);
    }

    // An existing directory gets its mode back on every start.
    SetModeOf(dir / "srv/vira/data", 0777);
    // The trailing slash must lead to the same directory.
    ASSERT_TRUE(EnsureRoot(dir / "srv/vira/data/"));
    if (testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(dir / "srv/vira/data"), 0711);
    }
  }
}

// Only a directory that is new, empty or already vira's gets the data
// directory's mode; any other keeps its mode and entries.
TEST(EnsureRoot, TakesOnlyANewEmptyOrViraDirectory) {
  // The database or the lock file marks a directory as vira's, even beside other entries. A key
  // file alone does not, so such a directory is refused like any with foreign files.
  const struct {
    const char* name;
    bool exists;
    std::set<std::string> entries;
    bool taken;
  } cases[] = {
      {"missing", false, {}, true},
      {"empty", true, {}, true},
      {"holds the database", true, {"vira.db", "other"}, true},
      {"holds the instance lock", true, {"vira.lock"}, true},
      {"holds foreign files", true, {"notes.txt", "photos"}, false},
      {"holds only a key", true, {"vira.key"}, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const std::string data = dir / "shared";
    if (test.exists) {
      fs::create_directory(data);
      for (const std::string& name : test.entries) WriteFileText(data + "/" + name, "x");
      // 01777 is the usual mode of a shared directory such as /tmp. It differs from 0711, so both
      // a mode that was set and one left alone can be told apart.
      SetModeOf(data, 01777);
    }
    auto result = EnsureRoot(data);
    if (test.taken) {
      ASSERT_TRUE(result) << result.error().message();
      if (testing::kHostHasModes) {
        EXPECT_EQ(ModeOf(data), 0711);
      }
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "data directory " + data + " is not empty and holds no vira data");
      if (testing::kHostHasModes) {
        EXPECT_EQ(ModeOf(data), 01777);
      }
    }
    if (test.exists) {
      // Accepted or refused, the entries stay as they were; the missing case is left out because
      // it had none to keep.
      EXPECT_EQ(ListDir(data), test.entries);
    }
  }
}

TEST(EnsureRoot, RefusesWithExactMessages) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    // Paths with a NUL are built with an explicit length, since a plain literal would end at the
    // NUL: "@/real", the NUL and "/data" make 6 + 1 + 5 = 12. The relative one shows that the NUL
    // is checked before whether the path is absolute.
    std::string path;  // "@" stands for the temporary directory
    std::string want;
  } cases[] = {
      {"empty", [](const TempDir&) {}, "", "data directory is required"},
      {"relative", [](const TempDir&) {}, "vira-relative-data", "data directory must be absolute"},
      {"regular file", [](const TempDir& d) { WriteFileText(d / "data", ""); }, "@/data",
       "data directory must be a directory"},
      {"below a regular file", [](const TempDir& d) { WriteFileText(d / "file", ""); }, "@/file/data",
       kWindows ? "create data directory: mkdir @/file: not a directory"
                : "inspect data directory: lstat @/file/data: not a directory"},
      // Cut at the NUL, the path would name "real" itself.
      {"NUL in the path",
       [](const TempDir& d) {
         fs::create_directory(testing::FsPath(d / "real"));
         // 0750 is neither 0700 nor 0711, the modes EnsureRoot sets, so a change to this directory
         // would show.
         SetModeOf(d / "real", 0750);
       },
       std::string("@/real\0/data", 12), "data directory must not contain a NUL character"},
      {"NUL in a relative path", [](const TempDir&) {}, std::string("data\0", 5),
       "data directory must not contain a NUL character"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    test.prepare(dir);
    const auto before = ListDir(dir.path());
    auto result = EnsureRoot(dir.Expand(test.path));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), dir.Expand(test.want));
    // A refusal must come before anything is created, or new entries would appear here.
    EXPECT_EQ(ListDir(dir.path()), before);
    if (fs::exists(dir / "real") && testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(dir / "real"), 0750);
    }  // not followed
  }
  // A relative path would be resolved against the working directory, which the listing of the
  // temporary directory does not cover.
  EXPECT_FALSE(fs::exists("vira-relative-data"));
}

// A link is refused as the data directory, and what it points to keeps its
// mode: nothing follows it.
TEST(EnsureRoot, RefusesALink) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a directory");
    TempDir dir;
    if (!dangling) {
      fs::create_directory(testing::FsPath(dir / "real"));
      SetModeOf(dir / "real", 0750);
    }
    // GTEST_SKIP returns from the whole test, so the second round is not tried either.
    if (auto reason = testing::MakeSymlinkOrSkipReason(dir / (dangling ? "gone" : "real"), dir / "data"))
      GTEST_SKIP() << *reason;
    const auto before = ListDir(dir.path());
    auto result = EnsureRoot(dir / "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "data directory must not be a symbolic link");
    EXPECT_EQ(ListDir(dir.path()), before);
    if (!dangling && testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(dir / "real"), 0750);
    }
  }
}

// Cleaning works on the text alone, as these directories need not exist: in
// "//srv/./old/../vira//" the dot goes, "old" and ".." cancel out, and repeated and trailing
// slashes collapse to give "/srv/vira".
TEST(ResolveLayout, DerivesCleanedPaths) {
  enum Host { kBoth, kPosixOnly, kWindowsOnly };
  const struct {
    std::string data_dir, root;
    Host host;
  } cases[] = {
      {"/srv/vira", "/srv/vira", kBoth},
      {"/srv/vira/", "/srv/vira", kBoth},
      // Two leading slashes begin a share's name on Windows.
      {"//srv/./old/../vira//", "/srv/vira", kPosixOnly},
      // Volumes, either separator.
      {"C:\\srv\\vira\\", "C:/srv/vira", kWindowsOnly},
      {"C:/srv/./old/../vira", "C:/srv/vira", kWindowsOnly},
      {"\\\\server\\share\\vira", "//server/share/vira", kWindowsOnly},
  };
  for (const auto& test : cases) {
    // Drops the cases meant for the other kind of host: on Windows the POSIX ones, elsewhere the
    // Windows ones.
    if (test.host == (kWindows ? kPosixOnly : kWindowsOnly)) continue;
    SCOPED_TRACE(test.data_dir);
    const std::string& r = test.root;
    // Layout is filled by position, so reordering its fields would break this comparison.
    EXPECT_EQ(ResolveLayout(test.data_dir),
              (Layout{r, r + "/releases", r + "/assets", r + "/manifests", r + "/vira.db", r + "/vira.lock"}));
  }
}

TEST(CreateDirectories, CreatesAndResetsModesWhateverTheUmask) {
  for (mode_t mask : testing::kUmasks) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    const Layout layout = ResolveLayout(dir.path());
    testing::ScopedUmask umask(mask);
    ASSERT_TRUE(CreateDirectories(layout));
    for (const std::string& made : {layout.Releases, layout.Assets, layout.Manifests})
      EXPECT_TRUE(fs::is_directory(testing::FsPath(made))) << made;
    if (testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(layout.Releases), 0755);
      EXPECT_EQ(ModeOf(layout.Assets), 0755);
      EXPECT_EQ(ModeOf(layout.Manifests), 0700);
    }

    // Each directory now has a wrong mode, releases too narrow and the other two too wide, so the
    // second call has to correct in both directions. The file "kept" shows that existing contents
    // survive it.
    SetModeOf(layout.Releases, 0700);
    SetModeOf(layout.Assets, 0777);
    SetModeOf(layout.Manifests, 0755);
    WriteFileText(layout.Releases + "/kept", "x");
    ASSERT_TRUE(CreateDirectories(layout));
    if (testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(layout.Releases), 0755);
      EXPECT_EQ(ModeOf(layout.Assets), 0755);
      EXPECT_EQ(ModeOf(layout.Manifests), 0700);
    }
    EXPECT_EQ(ListDir(layout.Releases), std::set<std::string>{"kept"});
  }
}

// The directories are made in order and nothing is rolled back. When assets is a file, releases
// already exists and manifests was not begun, which is what the expected entries record.
TEST(CreateDirectories, StopsAtTheFirstFailureWithExactMessages) {
  const struct {
    const char* name;
    std::function<void(const Layout&)> prepare;
    std::string want;
    std::set<std::string> left;  // the data directory's entries afterwards
  } cases[] = {
      {"releases is a file",
       [](const Layout& l) { WriteFileText(l.Releases, ""); },
       "releases must be a directory",
       {"releases"}},
      {"assets is a file",
       [](const Layout& l) { WriteFileText(l.Assets, ""); },
       "assets must be a directory",
       {"releases", "assets"}},
      {"root is missing",
       [](const Layout& l) { fs::remove(l.Root); },
       "create releases: mkdir @/data/releases: no such file or directory",
       {}},
      {"root is a file",
       [](const Layout& l) {
         // fs::remove succeeds because the root is still empty; a file then takes its place.
         fs::remove(l.Root);
         WriteFileText(l.Root, "");
       },
       kWindows ? "create releases: mkdir @/data/releases: no such file or directory"
                : "inspect releases: lstat @/data/releases: not a directory",
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir parent;
    const Layout layout = ResolveLayout(parent / "data");
    fs::create_directory(layout.Root);
    test.prepare(layout);
    auto result = CreateDirectories(layout);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), parent.Expand(test.want));
    // With the root missing or a file there is nothing to list, and the case's expected entries
    // are not consulted.
    if (fs::is_directory(layout.Root)) {
      EXPECT_EQ(ListDir(layout.Root), test.left);
    }
  }
}

// A directory of the layout that is a link stops the creation there,
// whether the link leads to a directory or nowhere.
TEST(CreateDirectories, StopsAtALink) {
  const struct {
    const char* name;
    // A member pointer chooses which path of the layout the link replaces, so one loop covers the
    // first and the last directory made.
    std::string Layout::*dir;
    const char* target;  // in the data directory; made as a directory when "real"
    std::string want;
    std::set<std::string> left;
  } cases[] = {
      {"releases is a link to a directory",
       &Layout::Releases,
       "real",
       "releases must not be a symbolic link",
       {"real", "releases"}},
      {"manifests is a dangling link",
       &Layout::Manifests,
       "gone",
       "manifests must not be a symbolic link",
       {"releases", "assets", "manifests"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir parent;
    const Layout layout = ResolveLayout(parent / "data");
    fs::create_directory(testing::FsPath(layout.Root));
    const std::string target = layout.Root + "/" + test.target;
    // For "gone" nothing is made, which leaves the link dangling.
    if (std::string(test.target) == "real") fs::create_directory(testing::FsPath(target));
    if (auto reason = testing::MakeSymlinkOrSkipReason(target, layout.*test.dir)) GTEST_SKIP() << *reason;
    auto result = CreateDirectories(layout);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), test.want);
    // The link itself stays in the listing. "gone" is absent from it, which shows that no
    // directory was created through the dangling link.
    EXPECT_EQ(ListDir(layout.Root), test.left);
  }
}

}  // namespace
}  // namespace vira::rideroru
