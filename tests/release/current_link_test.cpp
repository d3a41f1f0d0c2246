/*
 * Checks the pair of functions that read and replace the `current` link, using a temporary root
 * with two empty release directories. switchCurrent takes a release ID and writes the link, and
 * currentID turns the link's target back into an ID. Other tests put a hand-made link, a directory
 * or a plain file at that path to see which states are refused.
 */
#include "release/current_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/syserror.h"
#include "platform/links.h"
#include "release/record.h"
#include "testing/links.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace vira::release {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using vira::testing::FsPath;
using vira::testing::HasError;
using vira::testing::HasErrorMessage;
using vira::testing::IsOk;
using vira::testing::MakeSymlinkOrSkipReason;

constexpr char kA[] = "20260112T100213Z-3fa9c1";
constexpr char kB[] = "20260113T100213Z-000001";

class CurrentLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(FsPath(root_ + "/releases/" + kA));
    fs::create_directories(FsPath(root_ + "/releases/" + kB));
    layout_ = rideroru::ResolveLayout(root_);
  }
  vira::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are built in order of
  // declaration.
  std::string root_ = dir_.path();
  rideroru::Layout layout_;
};

// No link at all is a success with an empty ID, not an error.
TEST_F(CurrentLinkTest, MissingLinkIsNoCurrentRelease) {
  auto id = currentID(layout_);
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, "");
}

TEST_F(CurrentLinkTest, SwitchCreatesAndReplacesRelativeLink) {
  if (auto reason = vira::testing::NoLinksReason()) GTEST_SKIP() << *reason;
  ASSERT_THAT(switchCurrent(layout_, kA), IsOk());
  EXPECT_EQ(*platform::ReadLink(root_ + "/current"), std::string("releases/") + kA);
  ASSERT_THAT(switchCurrent(layout_, kB), IsOk());
  EXPECT_EQ(*currentID(layout_), kB);
  for (const std::string& name : vira::testing::ListDir(root_)) EXPECT_FALSE(name.starts_with(".current-")) << name;
}

TEST_F(CurrentLinkTest, SwitchRefusals) {
  EXPECT_THAT(switchCurrent(layout_, "latest"), HasError(ErrInvalidReleaseID));
  auto missing = switchCurrent(layout_, "20260114T100213Z-000002");
  ASSERT_THAT(missing, HasErrorMessage(StartsWith("inspect release directory: ")));
  // The added message prefix must not hide the cause: callers can still recognise a missing
  // directory.
  EXPECT_TRUE(IsNotExist(missing.error()));

  fs::create_directory(FsPath(root_ + "/current"));
  EXPECT_THAT(switchCurrent(layout_, kA), HasErrorMessage("current release path is not a symbolic link"));
  // The refusal must leave the directory in place instead of replacing it with a link.
  EXPECT_TRUE(fs::is_directory(FsPath(root_ + "/current")));
}

TEST_F(CurrentLinkTest, SwitchRefusesALinkAsTheRelease) {
  // The link has a valid release ID as its name and leads to a real release directory, so only a
  // check that does not follow links can refuse it.
  if (auto reason = MakeSymlinkOrSkipReason(kA, root_ + "/releases/20260114T100213Z-000002")) GTEST_SKIP() << *reason;
  EXPECT_THAT(switchCurrent(layout_, "20260114T100213Z-000002"), HasErrorMessage("release path is not a directory"));
}

TEST_F(CurrentLinkTest, TargetForms) {
  // An empty err marks a target that must be accepted. Targets are compared after cleaning:
  // `releases//x/../<ID>` becomes `releases/<ID>` although no x exists, and a backslash counts as
  // a separator. An absolute path is refused even when it leads to the right directory, and so is
  // anything left over after the ID, such as `/sub`.
  struct Case {
    std::string target;
    std::string id, err;
  } cases[] = {
      {std::string("releases/") + kA, kA, ""},
      {std::string("./releases/") + kA, kA, ""},
      {std::string("releases\\") + kA, kA, ""},
      {std::string("releases//x/../") + kA, kA, ""},
      {root_ + "/releases/" + kA, "", "current release link does not point into releases"},
      {std::string("../releases/") + kA, "", "current release link does not point into releases"},
      {"releases/x", "", "current release link does not contain a valid release ID"},
      {std::string("releases/") + kA + "/sub", "", "current release link does not contain a valid release ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Clears the link of the previous case; in the first round there is nothing to remove, and
    // that must count as success.
    ASSERT_TRUE(platform::RemoveAll(root_ + "/current"));
    if (auto reason = MakeSymlinkOrSkipReason(c.target, root_ + "/current")) GTEST_SKIP() << *reason;
    auto id = currentID(layout_);
    if (c.err.empty()) {
      ASSERT_THAT(id, IsOk());
      EXPECT_EQ(*id, c.id);
    } else {
      EXPECT_THAT(id, HasErrorMessage(c.err));
    }
  }
}

TEST_F(CurrentLinkTest, ARegularFileIsNoLink) {
  ASSERT_TRUE(vira::testing::WriteFileText(root_ + "/current", "x"));
  EXPECT_THAT(currentID(layout_), HasErrorMessage("current release path is not a symbolic link"));
}

}  // namespace
}  // namespace vira::release
