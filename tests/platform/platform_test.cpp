/*
 * Exercises the file system layer through real temporary directories: replacing, creating,
 * listing, looking up, reading and removing files, making paths absolute, and locking. Most tests
 * prepare a small tree, make one call and then check both its result and what is left on disk, as
 * well as the kind and wording of errors callers depend on. Cases that need symbolic links come
 * last in their tests, so a host that cannot make them still runs the rest. The lock tests start
 * this same test program again as a second process.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/links.h"
#include "testing/links.h"
#include "testing/self_process.h"
#include "testing/temp_dir.h"

namespace vira::platform {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

TEST(ReplaceFile, PutsTheNewContentUnderTheTargetName) {
  for (bool target_existed : {false, true}) {
    SCOPED_TRACE(target_existed ? "over an existing target" : "no target yet");
    TempDir dir;
    ASSERT_TRUE(WriteFileText(dir / "new", "new content"));
    if (target_existed) {
      // Longer than the new content, so writing over the old file without cutting it off would
      // leave a visible tail.
      ASSERT_TRUE(WriteFileText(dir / "target", "old content that is longer"));
    }
    auto replaced = ReplaceFile(dir / "new", dir / "target");
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(ReadFileText(dir / "target"), "new content");
    // The source name must be gone as well: the file is moved, not copied.
    EXPECT_EQ(testing::ListDir(dir.path()), std::set<std::string>{"target"});
  }
}

TEST(ReplaceFile, MissingSourceFailsAndLeavesTheTarget) {
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir / "target", "kept"));
  auto replaced = ReplaceFile(dir / "missing", dir / "target");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(IsNotExist(replaced.error())) << replaced.error().message();
  // A failed replacement must not have removed the old target first.
  EXPECT_EQ(ReadFileText(dir / "target"), "kept");
}

// Names travel as UTF-8 through every call, whatever the system's own
// encoding of names is.
TEST(Files, NamesRoundTripAsUTF8) {
  TempDir dir;
  const std::vector<std::string> names = {"a plain name", "r\xC3\xA9sum\xC3\xA9",
                                          "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB", "emoji-\xF0\x9F\x93\xA6"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto fd = CreateExclusive(dir / name, 0600);
    ASSERT_TRUE(fd) << fd.error().message();
    // The name doubles as the content, so the size expected below is its length in bytes, not in
    // characters: the second name has 6 characters but 8 bytes.
    ASSERT_TRUE(FdWriter(fd->get()).Write(name));
    // Closes the file before it is looked up and read back by name.
    fd->Reset();
    auto info = LstatInfo(dir / name);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->type, FileType::kRegular);
    EXPECT_EQ(info->size, static_cast<int64_t>(name.size()));
    EXPECT_EQ(ReadFileText(dir / name), name);
  }
  auto listed = ListDir(dir.path());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> sorted = names;
  // ListDir is expected to return names sorted by byte value, so the name starting with \xE3 comes
  // after those starting with ASCII letters.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(*listed, sorted);
}

// A C stream for a library to read: the UTF-8 name opens on every system,
// and every byte comes back as written (no CRLF or end-of-file character
// read as text).
TEST(Files, ReadStreamsTakeUTF8NamesAndKeepEveryByte) {
  TempDir dir;
  const std::string path = dir / "r\xC3\xA9sum\xC3\xA9 \xE3\x83\x95.yaml";
  // The literal is split after \x1a because a "c" following directly would be read as another hex
  // digit of the escape. The length counts a, CR, LF, b, \x1a, c and LF.
  const std::string content(
      "a\r\nb\x1a"
      "c\n",
      7);
  ASSERT_TRUE(WriteFileText(path, content));
  auto stream = OpenReadStream(path);
  ASSERT_TRUE(stream) << stream.error().message();
  std::string got(64, '\0');
  // One read into a buffer larger than the file, then cut to the bytes received. In text mode on
  // Windows, CR LF would shrink to LF and \x1a would end the file, leaving 3 bytes instead of 7.
  got.resize(std::fread(got.data(), 1, got.size(), *stream));
  // The caller owns the stream and closes it.
  std::fclose(*stream);
  EXPECT_EQ(got, content);

  auto missing = OpenReadStream(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir / "missing" + ": no such file or directory");
}

TEST(Files, MissingEntriesAreNotExistErrors) {
  TempDir dir;
  const std::string missing = dir / "missing";
  struct Case {
    const char* op;
    Result<FileInfo> result;
  };
  auto lookup = LookupDir::Open(dir.path());
  ASSERT_TRUE(lookup) << lookup.error().message();
  // The third lookup is given only the name "missing", yet its error must show the full path, just
  // like the first one's.
  Case cases[] = {{"lstat", LstatInfo(missing)}, {"stat", StatInfo(missing)}, {"lstat", lookup->LstatInfo("missing")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_FALSE(c.result);
    EXPECT_TRUE(IsNotExist(c.result.error()));
    EXPECT_EQ(c.result.error().message(), std::string(c.op) + " " + missing + ": no such file or directory");
  }
  auto opened = OpenRead(missing);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(IsNotExist(opened.error()));
  auto removed = RemoveFile(missing);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(IsNotExist(removed.error()));
}

TEST(LookupDir, LooksUpBelowTheDirectoryWithoutFollowingTheLastName) {
  TempDir dir;
  ASSERT_TRUE(MakeDir(dir / "sub", 0755));
  ASSERT_TRUE(WriteFileText(dir / "sub/file", "12345"));
  auto lookup = LookupDir::Open(dir.path());
  ASSERT_TRUE(lookup) << lookup.error().message();
  auto sub = lookup->LstatInfo("sub");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->type, FileType::kDirectory);
  auto file = lookup->LstatInfo("sub/file");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->type, FileType::kRegular);
  EXPECT_EQ(file->size, 5);
  // A name longer than the lookup's buffer on the stack (POSIX only: on
  // Windows the path would pass MAX_PATH, and no buffer is involved).
  if (!testing::kWindows) {
    // 4 + 200 + 1 + 100 = 305 bytes in all, while each single name stays below the usual limit of
    // 255.
    const std::string deep = "sub/" + std::string(200, 'd') + "/" + std::string(100, 'f');
    ASSERT_TRUE(MakeDir(dir / ("sub/" + std::string(200, 'd')), 0755));
    ASSERT_TRUE(WriteFileText(dir / deep, "123"));
    auto deep_file = lookup->LstatInfo(deep);
    ASSERT_TRUE(deep_file) << deep_file.error().message();
    EXPECT_EQ(deep_file->size, 3);
  }
  // An existing path is not enough: the lookup has to start from a directory.
  EXPECT_FALSE(LookupDir::Open(dir / "sub/file"));
  // The link points to an existing directory, so a lookup that followed it would report a
  // directory instead of a link.
  if (auto skip = testing::MakeSymlinkOrSkipReason("sub", dir / "link")) GTEST_SKIP() << *skip;
  auto link = lookup->LstatInfo("link");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->type, FileType::kSymlink);
}

// What a deploy reads below its site: nothing through a link, wherever on
// the way it stands, and nothing that is no regular file.
TEST(OpenReadBeneath, OpensRegularFilesAndFollowsNoLinkBelowTheRoot) {
  TempDir outside;
  ASSERT_TRUE(WriteFileText(outside / "secret", "secret"));
  TempDir dir;
  ASSERT_TRUE(MakeDir(dir / "sub", 0755));
  ASSERT_TRUE(WriteFileText(dir / "sub/file", "12345"));
  // The plain case comes first, so that the refusals below cannot be met by a function that opens
  // nothing.
  auto fd = OpenReadBeneath(dir.path(), "sub/file");
  ASSERT_TRUE(fd) << fd.error().message();
  auto info = FileInfoOf(fd->get(), dir / "sub/file");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, 5);

  // The ".." case is refused although it would end at a file inside the root. One link stands in
  // the middle of its path and the other at the end; both must give ELOOP, and "sub/file/x" fails
  // because a file stands where a directory is needed.
  const struct {
    std::string rel;
    int code;  // 0: "not a regular file"; ENOENT: any "does not exist"
  } refused[] = {
      {"sub", 0},
      {"sub/missing", ENOENT},
      {"sub/file/x", ENOTDIR},
      {"sub/../sub/file", EINVAL},
      {"linkdir/secret", ELOOP},
      {"sub/linkfile", ELOOP},
  };
  // Where the host makes no links, the cases without one still run.
  std::optional<std::string> no_links = testing::MakeSymlinkOrSkipReason(outside.path(), dir / "linkdir");
  // Tried only if the first link could be made, so the reason reported at the end is the first one
  // met.
  if (!no_links) no_links = testing::MakeSymlinkOrSkipReason(outside / "secret", dir / "sub/linkfile");
  for (const auto& c : refused) {
    // Chosen by name: a case whose path contains "link" is taken to need one and is passed over
    // where links cannot be made.
    if (no_links && c.rel.find("link") != std::string::npos) continue;
    SCOPED_TRACE(c.rel);
    auto opened = OpenReadBeneath(dir.path(), c.rel);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message().starts_with("open " + (dir / c.rel) + ": ")) << opened.error().message();
    if (c.code == 0) {
      EXPECT_EQ(opened.error().message(), "open " + (dir / c.rel) + ": not a regular file");
    } else if (c.code == ENOENT) {
      EXPECT_TRUE(IsNotExist(opened.error())) << opened.error().message();
    } else {
      EXPECT_TRUE(IsErrno(opened.error(), c.code)) << opened.error().message();
    }
  }
  // Reached only after the other cases have been checked; it marks the test as skipped so the gap
  // is visible in the results.
  if (no_links) GTEST_SKIP() << "the cases with a link: " << *no_links;
}

TEST(Files, CreateExclusiveRefusesAnExistingName) {
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir / "taken", "x"));
  auto fd = CreateExclusive(dir / "taken", 0600);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(IsErrno(fd.error(), EEXIST)) << fd.error().message();
  // The refusal must also leave the existing file's content alone.
  EXPECT_EQ(ReadFileText(dir / "taken"), "x");
}

TEST(MakeDirAll, CreatesEveryMissingAncestorAndRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_TRUE(MakeDirAll(dir / "a/b/c", 0755));
  EXPECT_EQ(*Stat(dir / "a/b/c"), FileType::kDirectory);
  EXPECT_TRUE(MakeDirAll(dir / "a/b", 0755));  // an existing directory is success

  ASSERT_TRUE(WriteFileText(dir / "file", ""));
  // An ancestor that exists as a file cannot be made into a directory, so the call stops with
  // ENOTDIR.
  auto made = MakeDirAll(dir / "file/sub", 0755);
  ASSERT_FALSE(made);
  EXPECT_TRUE(IsErrno(made.error(), ENOTDIR)) << made.error().message();
}

TEST(RemoveAll, RemovesATreeWithReadOnlyFilesAndAcceptsAMissingPath) {
  TempDir dir;
  ASSERT_TRUE(MakeDirAll(dir / "tree/sub", 0755));
  ASSERT_TRUE(WriteFileText(dir / "tree/sub/file", "x"));
  ASSERT_TRUE(WriteFileText(dir / "tree/top", "y"));
  // Windows refuses a plain delete of a read-only file, whereas on POSIX the permissions of the
  // directory decide. RemoveAll has to cope with both.
  ASSERT_TRUE(SetMode(dir / "tree/sub/file", 0400));
  auto removed = RemoveAll(dir / "tree");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(testing::PathExists(dir / "tree"));
  // Removing what is already gone counts as success, so a cleanup can be repeated.
  EXPECT_TRUE(RemoveAll(dir / "tree"));
}

TEST(RemoveEmptyDir, RemovesOnlyAnEmptyDirectory) {
  TempDir dir;
  ASSERT_TRUE(MakeDirAll(dir / "full", 0755));
  ASSERT_TRUE(WriteFileText(dir / "full/f", ""));
  ASSERT_TRUE(MakeDir(dir / "empty", 0755));
  // Separates two answers: the call itself must succeed, and its value tells whether a directory
  // was removed. A full directory and a missing one are both a plain false, not an error.
  auto removed = [](const std::string& path) {
    auto r = RemoveEmptyDir(path);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  };
  EXPECT_FALSE(removed(dir / "full"));
  EXPECT_TRUE(removed(dir / "empty"));
  EXPECT_FALSE(removed(dir / "empty"));  // gone already
  EXPECT_EQ(testing::ListDir(dir.path()), std::set<std::string>{"full"});
}

TEST(CurrentDir, IsAnAbsoluteCleanPath) {
  auto dir = CurrentDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(IsAbsPath(*dir)) << *dir;
  // Cleaning the path again must change nothing, which the AbsPath test relies on when it appends
  // names to it.
  EXPECT_EQ(CleanPath(*dir), *dir);
}

TEST(AbsPath, CleansAndAnchors) {
  EXPECT_EQ(*AbsPath(testing::HostAbs("/a//b/../c/")), testing::HostAbs("/a/c"));
  const std::string cwd = *CurrentDir();
  if (testing::kWindows) {
    EXPECT_EQ(*AbsPath("C:\\a\\..\\b\\"), "C:/b");
    // Rooted without a volume: on the current directory's volume.
    const std::string volume = VolumeName(cwd);
    EXPECT_EQ(*AbsPath("\\x\\.env"), volume + "/x/.env");
    EXPECT_EQ(*AbsPath("/x"), volume + "/x");
    // A drive without a separator: that drive's current directory, which
    // for the current drive is the current directory.
    if (volume.size() == 2) {
      // A volume of two characters is a drive such as "C:". Other volumes, such as a network
      // share, have no form without a separator, so the check does not apply to them.
      EXPECT_EQ(*AbsPath(volume + "x"), cwd + "/x");
    }
  } else {
    EXPECT_EQ(*AbsPath("\\x"), cwd + "/\\x");  // an ordinary name on POSIX
  }
  EXPECT_EQ(*AbsPath("x/./y"), cwd + "/x/y");
  EXPECT_EQ(*AbsPath("."), cwd);
}

// The lock as another process sees it. The child reports through its exit
// code; codes of its own, so that a child that ran no test is not taken
// for one that got the lock.
constexpr char kLockFileVariable[] = "VIRA_TEST_LOCK_FILE";
// Three outcomes are kept apart, so that a child that could not even open the file is not counted
// as one that was refused the lock.
constexpr int kChildLocked = 10;
constexpr int kChildRefused = 11;
constexpr int kChildFailed = 12;

// The child's half of the test below. In an ordinary run the variable is unset or empty and it
// skips; otherwise it tries the lock once and reports through the exit code.
TEST(LockChild, TriesTheLockOnce) {
  const char* path = std::getenv(kLockFileVariable);
  if (path == nullptr || *path == '\0')
    GTEST_SKIP() << "runs only as the child of TryLockFile.ExcludesAnotherProcessUntilReleased";
  auto fd = OpenOrCreateFile(path, 0600);
  if (!fd) std::_Exit(kChildFailed);
  auto locked = TryLockFile(fd->get());
  // _Exit ends the process on the spot, so the test framework cannot replace the code with its
  // own. The lock goes with the process, which lets the parent take it again.
  if (locked) std::_Exit(kChildLocked);
  // Only the LockHeld error means another holder; any other error is a failure of the child.
  std::_Exit(As<LockHeld>(locked.error()) ? kChildRefused : kChildFailed);
}

TEST(TryLockFile, ExcludesAnotherProcessUntilReleased) {
  TempDir dir;
  const std::string path = dir / "vira.lock";
  // Set before the first child starts, since the child learns the path from the environment it
  // inherits.
  testing::SetEnv(kLockFileVariable, path);
  auto fd = OpenOrCreateFile(path, 0600);
  ASSERT_TRUE(fd) << fd.error().message();

  ASSERT_TRUE(TryLockFile(fd->get()));
  // The parent still holds the lock while the child runs; RunSelfTest gives back the child's exit
  // code.
  EXPECT_EQ(testing::RunSelfTest("LockChild.TriesTheLockOnce"), kChildRefused);

  ASSERT_TRUE(UnlockFile(fd->get()));
  // The file is still open in the parent here, so it is the unlock alone that lets the child in.
  EXPECT_EQ(testing::RunSelfTest("LockChild.TriesTheLockOnce"), kChildLocked);

  // Closing the file lets the lock go as well.
  ASSERT_TRUE(TryLockFile(fd->get()));
  // Shows that the lock was really taken again; without this, the success after closing would
  // prove nothing.
  EXPECT_EQ(testing::RunSelfTest("LockChild.TriesTheLockOnce"), kChildRefused);
  fd->Reset();
  EXPECT_EQ(testing::RunSelfTest("LockChild.TriesTheLockOnce"), kChildLocked);
  // Emptied so that LockChild skips again if it runs later in this process.
  testing::SetEnv(kLockFileVariable, "");
}

}  // namespace
}  // namespace vira::platform
