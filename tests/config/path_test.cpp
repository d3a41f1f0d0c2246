#include "config/internal/path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vira::config {
namespace {

TEST(AbsPath, CleansAndAnchors) {
  EXPECT_EQ(*AbsPath("/a//b/../c/"), "/a/c");
  std::string cwd = std::filesystem::current_path();
  EXPECT_EQ(*AbsPath("x/./y"), cwd + "/x/y");
  EXPECT_EQ(*AbsPath("."), cwd);
}

}  // namespace
}  // namespace vira::config
