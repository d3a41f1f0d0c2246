#include "base/path.h"

#include <gtest/gtest.h>

namespace vira {
namespace {

TEST(Path, LexicalArithmetic) {
  struct Case {
    std::string path, clean, dir, base;
  };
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
  EXPECT_EQ(JoinPath("/srv/vira", "../x"), "/srv/x");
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
  EXPECT_EQ(CleanPath("C:\\a\\..\\b"), "C:\\a\\..\\b");
}
#else
// A drive letter or a share, then a separator, makes a path absolute; both
// separators count; cleaning writes forward slashes and never climbs above
// the volume's root, which is its own parent.
TEST(Path, WindowsVolumesAndSeparators) {
  struct Case {
    std::string path, clean, dir, base;
    bool absolute;
  };
  const Case cases[] = {
      {"C:/x", "C:/x", "C:/", "x", true},
      {"C:\\x\\y", "C:/x/y", "C:/x", "y", true},
      {"c:\\x\\..\\..\\y", "c:/y", "c:/", "y", true},
      {"C:/", "C:/", "C:/", "/", true},
      {"C:\\", "C:/", "C:/", "/", true},
      {"\\\\server\\share\\x", "//server/share/x", "//server/share/", "x", true},
      {"//server/share/x/../..", "//server/share/", "//server/share/", "..", true},
      {"\\\\server\\share\\", "//server/share/", "//server/share/", "/", true},
      {"\\\\server\\share", "//server/share", "//server/share", "/", false},
      {"C:", "C:.", "C:.", "/", false},
      {"C:x", "C:x", "C:.", "x", false},
      {"/a", "/a", "/", "a", false},
      {"\\a", "/a", "/", "a", false},
      {"a\\b", "a/b", "a", "b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.clean);
    EXPECT_EQ(DirPath(c.path), c.dir);
    EXPECT_EQ(BasePath(c.path), c.base);
    EXPECT_EQ(IsAbsPath(c.path), c.absolute);
  }
  // The roots a walk up the tree ends at.
  for (std::string root : {"C:/", "//server/share/"}) EXPECT_EQ(DirPath(root), root);
  EXPECT_EQ(JoinPath("C:\\proj", "vira-data"), "C:/proj/vira-data");
}
#endif

}  // namespace
}  // namespace vira
