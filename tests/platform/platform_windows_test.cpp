// What only the Windows implementation does: names converted at the API's
// edge, and links that Windows makes in its own way.
#include <gtest/gtest.h>

#include "testing/windows_api.h"

#include <chrono>
#include <string>

#include "base/syserror.h"
#include "platform/links.h"
#include "platform/platform.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace vira::platform {
namespace {

using testing::TempDir;

// A name that is not UTF-8, or that a NUL would cut short at the API, is an
// error: never a file under some other name, such as one with a '?'.
TEST(WindowsNames, UnconvertibleNamesFailAndCreateNothing) {
  struct Case {
    const char* what;
    std::string name;
    int err;
    std::string reason;
  };
  const Case cases[] = {
      {"invalid UTF-8", "bad\xFF", EILSEQ, "name is not valid UTF-8"},
      {"a lone continuation byte", "bad\x80name", EILSEQ, "name is not valid UTF-8"},
      {"an embedded NUL", std::string("cut\0short", 9), EINVAL, "name contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / c.name;
    auto created = CreateExclusive(path, 0600);
    ASSERT_FALSE(created);
    EXPECT_TRUE(IsErrno(created.error(), c.err));
    EXPECT_EQ(created.error().message(), "open " + path + ": " + c.reason);
    auto made = MakeDir(path, 0700);
    ASSERT_FALSE(made);
    EXPECT_TRUE(IsErrno(made.error(), c.err));
    auto replaced = ReplaceFile(dir / "x", path);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(IsErrno(replaced.error(), c.err));
    EXPECT_TRUE(testing::ListDir(dir.path()).empty());
  }
}

TEST(WindowsNames, BothSeparatorsNameTheSameFile) {
  TempDir dir;
  ASSERT_TRUE(MakeDir(dir / "sub", 0755));
  std::string backslashed = dir.path() + "\\sub\\file";
  auto fd = CreateExclusive(backslashed, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  fd->Reset();
  EXPECT_EQ(*Lstat(dir / "sub/file"), FileType::kRegular);
}

// The read-only attribute is all a mode decides on Windows.
TEST(WindowsModes, OnlyTheOwnersWriteBitSetsTheReadOnlyAttribute) {
  TempDir dir;
  const std::string path = dir / "file";
  ASSERT_TRUE(testing::WriteFileText(path, "x"));
  const std::wstring wide(path.begin(), path.end());
  struct Case {
    mode_t mode;
    bool read_only;
  };
  for (const Case& c : {Case{0444, true}, Case{0600, false}, Case{0400, true}, Case{0644, false}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(SetMode(path, c.mode));
    DWORD attrs = ::GetFileAttributesW(wide.c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ((attrs & FILE_ATTRIBUTE_READONLY) != 0, c.read_only);
  }
}

// `current` is a relative link to a release directory, made unprivileged.
// A replace that Windows refuses because a reader holds the target is tried
// again for a while; one that no waiting can mend, such as a directory (or
// the current release's directory link) in the way, fails at once, so that
// a caller that moves the obstacle aside is not held up.
TEST(WindowsReplace, ADirectoryInTheWayFailsAtOnce) {
  TempDir dir;
  ASSERT_TRUE(MakeDir(dir / "directory", 0755));
  ASSERT_TRUE(testing::WriteFileText(dir / "new", "new"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReplaceFile(dir / "new", dir / "directory"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(WindowsLinks, RelativeDirectoryLinkReadsBackAndIsRemovedAlone) {
  if (testing::RunningUnderWine())
    GTEST_SKIP() << "Wine 8's CreateSymbolicLinkW reports success and creates nothing; only Windows can show links";
  TempDir dir;
  ASSERT_TRUE(MakeDirAll(dir / "releases/r1", 0755));
  ASSERT_TRUE(testing::WriteFileText(dir / "releases/r1/index.html", "hi"));
  auto linked = Symlink("releases/r1", dir / "current");
  if (!linked && IsErrno(linked.error(), EACCES))
    GTEST_SKIP() << "creating links needs developer mode or the privilege to: " << linked.error().message();
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(*Lstat(dir / "current"), FileType::kSymlink);
  EXPECT_EQ(*Stat(dir / "current"), FileType::kDirectory);
  EXPECT_EQ(testing::ReadFileText(dir / "current/index.html"), "hi");
  auto target = ReadLink(dir / "current");
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(*target, "releases\\r1");
  ASSERT_TRUE(RemoveFile(dir / "current"));
  EXPECT_FALSE(testing::PathExists(dir / "current"));
  EXPECT_EQ(*Stat(dir / "releases/r1"), FileType::kDirectory);
}

}  // namespace
}  // namespace vira::platform
