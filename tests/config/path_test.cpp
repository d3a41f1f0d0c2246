/*
 * Checks that AbsPath folds doubled slashes and dot segments, and anchors a relative path at the
 * current directory.
 */
#include "config/internal/path.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vira::config {
namespace {

TEST(AbsPath, CleansAndAnchors) {
  EXPECT_EQ(*AbsPath(testing::HostAbs("/a//b/../c/")), testing::HostAbs("/a/c"));
  const std::string cwd = testing::CurrentDir();
  EXPECT_EQ(*AbsPath("x/./y"), cwd + "/x/y");
  EXPECT_EQ(*AbsPath("."), cwd);
}

}  // namespace
}  // namespace vira::config
