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
  EXPECT_TRUE(IsAbsPath("/a"));
  EXPECT_FALSE(IsAbsPath("a/b"));
  EXPECT_FALSE(IsAbsPath(""));
}

}  // namespace
}  // namespace vira
