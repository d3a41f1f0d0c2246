/*
 * Checks path functions that work on the text of a path, with no files set up for them. Tables
 * give one input and what cleaning, parent and last element must be for it. The first test holds
 * on every platform; after it _WIN32 selects either the POSIX rules, where a backslash and a drive
 * letter are ordinary characters, or the Windows rules for volumes and both separators.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vira {
namespace {

TEST(Path, LexicalArithmetic) {
  struct Case {
    std::string path, clean, dir, base;
  };
  // Parent and last element come from the path as written, not from its cleaned form: "a/b/.."
  // cleans to "a", yet its parent is "a/b" and its last element "..". A trailing slash counts for
  // the parent, so "/srv/vira/" has the parent "/srv/vira".
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"/a", "/a", "/", "a"},
      {"/srv/vira/", "/srv/vira", "/srv/vira", "vira"},
      {"//srv//vira//x", "/srv/vira/x", "/srv/vira", "x"},
      {"/srv/./vira/../data/x", "/srv/data/x", "/srv/data", "x"},
      {"/../a", "/a", "/", "a"},
      {"./x/../f", "f", ".", "f"},
      {"../../a/..", "../..", "../../a", ".."},
      {"a/b/..", "a", "a/b", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.clean);
    EXPECT_EQ(BasePath(c.path), c.base);
    EXPECT_EQ(DirPath(c.path), c.dir);
  }
  EXPECT_EQ(JoinPath("/srv/vira/", "releases"), "/srv/vira/releases");
  // The joined text is cleaned as a whole, so ".." can lead out of the first argument.
  EXPECT_EQ(JoinPath("/srv/vira", "../x"), "/srv/x");
  // An empty first part is left out; a slash in its place would make the result absolute.
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_FALSE(IsAbsPath("a/b"));
  EXPECT_FALSE(IsAbsPath(""));
}

#ifndef _WIN32
TEST(Path, PosixAbsolutePaths) {
  EXPECT_TRUE(IsAbsPath("/a"));
  EXPECT_TRUE(IsAbsPath("/"));
  // Only Windows reads these as volumes or separators.
  EXPECT_FALSE(IsAbsPath("C:/a"));
  // This is one single name here, so the ".." inside it is no element that could be removed.
  EXPECT_EQ(CleanPath("C:\\a\\..\\b"), "C:\\a\\..\\b");
  EXPECT_EQ(VolumeName("C:/a"), "");
  EXPECT_EQ(ResolvePath("/w", "C:x"), "/w/C:x");
  EXPECT_EQ(ResolvePath("/w", "\\x"), "/w/\\x");
  // Cleans "/w/../x/./y". An absolute second argument, as on the next line, replaces the base but
  // is still cleaned.
  EXPECT_EQ(ResolvePath("/w", "../x/./y"), "/x/y");
  EXPECT_EQ(ResolvePath("/w", "/x/"), "/x");
}
#else
// A drive letter or a share, then a separator, makes a path absolute; both
// separators count; cleaning writes forward slashes and never climbs above
// the volume's root, which is its own parent.
TEST(Path, WindowsVolumesAndSeparators) {
  struct Case {
    std::string path, clean, dir, base;
    bool absolute;
    std::string volume;
  };
  // In "c:\x\..\..\y" the first ".." removes x and the second is dropped at the root, giving
  // "c:/y". A volume without a separator after it is not absolute: "C:x" has the parent "C:.", the
  // drive's current directory.
  const Case cases[] = {
      {"C:/x", "C:/x", "C:/", "x", true, "C:"},
      {"C:\\x\\y", "C:/x/y", "C:/x", "y", true, "C:"},
      {"c:\\x\\..\\..\\y", "c:/y", "c:/", "y", true, "c:"},
      {"C:/", "C:/", "C:/", "/", true, "C:"},
      {"C:\\", "C:/", "C:/", "/", true, "C:"},
      {"\\\\server\\share\\x", "//server/share/x", "//server/share/", "x", true, "//server/share"},
      {"//server/share/x/../..", "//server/share/", "//server/share/", "..", true, "//server/share"},
      {"\\\\server\\share\\", "//server/share/", "//server/share/", "/", true, "//server/share"},
      {"\\\\server\\share", "//server/share", "//server/share", "/", false, "//server/share"},
      {"C:", "C:.", "C:.", "/", false, "C:"},
      {"C:x", "C:x", "C:.", "x", false, "C:"},
      {"/a", "/a", "/", "a", false, ""},
      {"\\a", "/a", "/", "a", false, ""},
      {"a\\b", "a/b", "a", "b", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.clean);
    EXPECT_EQ(DirPath(c.path), c.dir);
    EXPECT_EQ(BasePath(c.path), c.base);
    EXPECT_EQ(IsAbsPath(c.path), c.absolute);
    EXPECT_EQ(VolumeName(c.path), c.volume);
  }
  // The roots a walk up the tree ends at.
  for (std::string root : {"C:/", "//server/share/"}) EXPECT_EQ(DirPath(root), root);
  EXPECT_EQ(JoinPath("C:\\proj", "vira-data"), "C:/proj/vira-data");
  // What a relative name means from C:/w: Windows' own rules.
  const std::pair<std::string, std::string> resolved[] = {
      {"x\\y", "C:/w/x/y"}, {"\\x\\.env", "C:/x/.env"}, {"/x", "C:/x"},        {"c:x", "C:/w/x"},
      {"D:x", "D:/x"},      {"D:\\x", "D:/x"},          {"..\\..\\x", "C:/x"},
  };
  // A rooted path takes the base's volume. "c:x" joins the base because drive letters match
  // regardless of case; "D:x" names another drive and starts at its root.
  for (const auto& [path, want] : resolved) EXPECT_EQ(ResolvePath("C:/w", path), want) << path;
  EXPECT_EQ(ResolvePath("//server/share/w", "\\x"), "//server/share/x");
}
#endif

}  // namespace
}  // namespace vira
