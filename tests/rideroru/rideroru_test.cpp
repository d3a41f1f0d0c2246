#include "rideroru/rideroru.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "testing/temp_dir.h"

namespace vira::rideroru {
namespace {

namespace fs = std::filesystem;
using testing::ListDir;
using testing::ModeOf;
using testing::TempDir;
using testing::WriteFileText;

TEST(EnsureRoot, CreatesMissingDirectoriesAndSetsModesWhateverTheUmask) {
  for (mode_t mask : testing::kUmasks) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    testing::ScopedUmask umask(mask);
    ASSERT_TRUE(EnsureRoot(dir / "srv/vira/data"));
    EXPECT_EQ(ModeOf(dir / "srv"), 0700);
    EXPECT_EQ(ModeOf(dir / "srv/vira"), 0700);
    EXPECT_EQ(ModeOf(dir / "srv/vira/data"), 0711);

    // An existing directory gets its mode back on every start.
    ::chmod((dir / "srv/vira/data").c_str(), 0777);
    ASSERT_TRUE(EnsureRoot(dir / "srv/vira/data/"));
    EXPECT_EQ(ModeOf(dir / "srv/vira/data"), 0711);
  }
}

// Only a directory that is new, empty or already vira's gets the data
// directory's mode; any other keeps its mode and entries.
TEST(EnsureRoot, TakesOnlyANewEmptyOrViraDirectory) {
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
      ::chmod(data.c_str(), 01777);
    }
    auto result = EnsureRoot(data);
    if (test.taken) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(ModeOf(data), 0711);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "data directory " + data + " is not empty and holds no vira data");
      EXPECT_EQ(ModeOf(data), 01777);
    }
    if (test.exists) {
      EXPECT_EQ(ListDir(data), test.entries);
    }
  }
}

TEST(EnsureRoot, RefusesWithExactMessages) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::string path;  // "@" stands for the temporary directory
    std::string want;
  } cases[] = {
      {"empty", [](const TempDir&) {}, "", "data directory is required"},
      {"relative", [](const TempDir&) {}, "vira-relative-data", "data directory must be absolute"},
      {"link to a directory",
       [](const TempDir& d) {
         fs::create_directory(d / "real");
         ::chmod((d / "real").c_str(), 0750);
         fs::create_directory_symlink(d / "real", d / "data");
       },
       "@/data", "data directory must not be a symbolic link"},
      {"dangling link", [](const TempDir& d) { fs::create_symlink(d / "gone", d / "data"); }, "@/data",
       "data directory must not be a symbolic link"},
      {"regular file", [](const TempDir& d) { WriteFileText(d / "data", ""); }, "@/data",
       "data directory must be a directory"},
      {"below a regular file", [](const TempDir& d) { WriteFileText(d / "file", ""); }, "@/file/data",
       "inspect data directory: lstat @/file/data: not a directory"},
      // Cut at the NUL, the path would name "real" itself.
      {"NUL in the path",
       [](const TempDir& d) {
         fs::create_directory(d / "real");
         ::chmod((d / "real").c_str(), 0750);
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
    EXPECT_EQ(ListDir(dir.path()), before);
    if (fs::exists(dir / "real")) {
      EXPECT_EQ(ModeOf(dir / "real"), 0750);
    }  // not followed
  }
  EXPECT_FALSE(fs::exists("vira-relative-data"));
}

TEST(ResolveLayout, DerivesCleanedPaths) {
  const struct {
    std::string data_dir, root;
  } cases[] = {
      {"/srv/vira", "/srv/vira"},
      {"/srv/vira/", "/srv/vira"},
      {"//srv/./old/../vira//", "/srv/vira"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.data_dir);
    const std::string& r = test.root;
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
    EXPECT_EQ(ModeOf(layout.Releases), 0755);
    EXPECT_EQ(ModeOf(layout.Assets), 0755);
    EXPECT_EQ(ModeOf(layout.Manifests), 0700);

    ::chmod(layout.Releases.c_str(), 0700);
    ::chmod(layout.Assets.c_str(), 0777);
    ::chmod(layout.Manifests.c_str(), 0755);
    WriteFileText(layout.Releases + "/kept", "x");
    ASSERT_TRUE(CreateDirectories(layout));
    EXPECT_EQ(ModeOf(layout.Releases), 0755);
    EXPECT_EQ(ModeOf(layout.Assets), 0755);
    EXPECT_EQ(ModeOf(layout.Manifests), 0700);
    EXPECT_EQ(ListDir(layout.Releases), std::set<std::string>{"kept"});
  }
}

TEST(CreateDirectories, StopsAtTheFirstFailureWithExactMessages) {
  const struct {
    const char* name;
    std::function<void(const Layout&)> prepare;
    std::string want;
    std::set<std::string> left;  // the data directory's entries afterwards
  } cases[] = {
      {"releases is a link to a directory",
       [](const Layout& l) {
         fs::create_directory(l.Root + "/real");
         fs::create_directory_symlink(l.Root + "/real", l.Releases);
       },
       "releases must not be a symbolic link",
       {"real", "releases"}},
      {"releases is a file",
       [](const Layout& l) { WriteFileText(l.Releases, ""); },
       "releases must be a directory",
       {"releases"}},
      {"assets is a file",
       [](const Layout& l) { WriteFileText(l.Assets, ""); },
       "assets must be a directory",
       {"releases", "assets"}},
      {"manifests is a dangling link",
       [](const Layout& l) { fs::create_symlink(l.Root + "/gone", l.Manifests); },
       "manifests must not be a symbolic link",
       {"releases", "assets", "manifests"}},
      {"root is missing",
       [](const Layout& l) { fs::remove(l.Root); },
       "create releases: mkdir @/data/releases: no such file or directory",
       {}},
      {"root is a file",
       [](const Layout& l) {
         fs::remove(l.Root);
         WriteFileText(l.Root, "");
       },
       "inspect releases: lstat @/data/releases: not a directory",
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
    if (fs::is_directory(layout.Root)) {
      EXPECT_EQ(ListDir(layout.Root), test.left);
    }
  }
}

}  // namespace
}  // namespace vira::rideroru
