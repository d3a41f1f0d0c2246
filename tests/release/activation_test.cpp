/*
 * Runs the release service on a real directory tree and checks how listing and activation treat
 * the `current` link. A test adds releases through the fixture, may damage a directory, a manifest
 * or the link by hand, then calls the service and compares the listed IDs with what is left on
 * disk. Activation also prunes old releases by KeepReleases, so that option is set before the
 * call. Tests that need a working link skip themselves where none can be made.
 */
#include <filesystem>

#include "base/context.h"
#include "release/current_link.h"
#include "service_fixture.h"

namespace vira::release {
namespace {

namespace fs = std::filesystem;

// The seconds in each ID equal the second argument given to AddRelease, 5 for kA down to 1 for kE,
// so both give the same order.
const std::string kA = "20260101T000005Z-00000a";  // newest
const std::string kB = "20260101T000004Z-00000b";
const std::string kC = "20260101T000003Z-00000c";
const std::string kD = "20260101T000002Z-00000d";
const std::string kE = "20260101T000001Z-00000e";  // oldest

using ActivationTest = ServiceFixture;

// The older release is added first, yet the newer one is expected at the head, so the order cannot
// come from insertion. Activating the same ID again succeeds but reports no change.
TEST_F(ActivationTest, ListWithoutCurrentThenActivateCreatesLink) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  AddRelease(kB, 4);
  AddRelease(kA, 5);
  auto list = service_->List(Context::Background());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->CurrentID, "");
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{kA, kB}));

  auto first = service_->Activate(Context::Background(), kB);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(first->Release.ID, kB);
  EXPECT_EQ(service_->List(Context::Background())->CurrentID, kB);

  auto again = service_->Activate(Context::Background(), kB);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Changed);
}

TEST_F(ActivationTest, ActivateRefusals) {
  AddRelease(kA, 5);
  AddRelease(kB, 4);
  EXPECT_TRUE(Is(service_->Activate(Context::Background(), "latest").error(), ErrInvalidReleaseID));
  // This ID has the right shape but names hour 25, so the time in it is checked as well as the
  // pattern.
  EXPECT_TRUE(Is(service_->Activate(Context::Background(), "20260101T250000Z-000000").error(), ErrInvalidReleaseID));
  EXPECT_TRUE(Is(service_->Activate(Context::Background(), kC).error(), ErrReleaseNotFound));

  fs::remove(layout_.Manifests + "/" + kA + ".json");
  EXPECT_EQ(service_->Activate(Context::Background(), kA).error().message(), "release manifest is missing or invalid");

  // The directory has to go first, since a file cannot be created under the name of an existing
  // directory.
  fs::remove_all(layout_.Releases + "/" + kB);
  std::ofstream(layout_.Releases + "/" + kB) << "file";
  EXPECT_EQ(service_->Activate(Context::Background(), kB).error().message(), "release path is not a directory");
}

TEST_F(ActivationTest, RealDirectoryNamedCurrentIsRefused) {
  AddRelease(kA, 5);
  fs::create_directory(layout_.Root + "/current");
  EXPECT_EQ(service_->List(Context::Background()).error().message(), "current release path is not a symbolic link");
  EXPECT_EQ(service_->Activate(Context::Background(), kA).error().message(),
            "current release path is not a symbolic link");
}

TEST_F(ActivationTest, CurrentUnknownToDatabase) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  AddRelease(kA, 5);
  fs::create_directories(layout_.Releases + "/" + kB);
  // switchCurrent is given only the layout, so it accepts kB, which has a directory but was never
  // added as a release.
  ASSERT_TRUE(switchCurrent(layout_, kB));
  EXPECT_EQ(service_->List(Context::Background()).error().message(), "current release is not present in the database");
  EXPECT_EQ(service_->GC(Context::Background(), true).error().message(),
            "current release is not present in the database");
  ASSERT_TRUE(service_->Activate(Context::Background(), kA));  // repairs the state
  EXPECT_EQ(service_->List(Context::Background())->CurrentID, kA);
}

TEST_F(ActivationTest, RetentionKeepsNewestAndCurrent) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  // With keep 3, kA, kB and kC are the newest and kE stays as the current one, so only kD goes.
  // With keep 1, kA and kE stay; 10 exceeds the five releases and removes none.
  struct Case {
    int64_t keep;
    std::string activate;
    std::vector<std::string> remaining;
  } cases[] = {
      {3, kE, {kA, kB, kC, kE}},
      {1, kE, {kA, kE}},
      {10, kE, {kA, kB, kC, kD, kE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    for (const auto& id : ListedIDs()) ASSERT_TRUE(service_->TEST_RemoveRelease(Context::Background(), id));
    // The link still names the previous case's kE; left in place, it would point at a release that
    // is added again below.
    fs::remove(layout_.Root + "/current");
    for (auto [id, at] : {std::pair{kA, 5}, {kB, 4}, {kC, 3}, {kD, 2}, {kE, 1}}) AddRelease(id, at);
    options().KeepReleases = c.keep;
    ASSERT_TRUE(service_->Activate(Context::Background(), c.activate));
    EXPECT_EQ(ListedIDs(), c.remaining);
    for (auto id : {kA, kB, kC, kD, kE}) {
      bool kept = std::find(c.remaining.begin(), c.remaining.end(), id) != c.remaining.end();
      // This runs before the wait below, so a pruned release must have left its usual paths by the
      // time Activate returns.
      EXPECT_EQ(fs::exists(layout_.Releases + "/" + id), kept) << id;
      EXPECT_EQ(fs::exists(layout_.Manifests + "/" + id + ".json"), kept) << id;
    }
    // The removed releases' files go after the operation, and all of them.
    service_->TEST_WaitForRemovals();
    EXPECT_EQ(vira::testing::ListDir(layout_.Releases).size(), c.remaining.size());
  }
}

TEST_F(ActivationTest, FailedPruneIsLoggedAndOthersStillGo) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  for (auto [id, at] : {std::pair{kA, 5}, {kB, 4}, {kC, 3}, {kD, 2}}) AddRelease(id, at);
  // Only kA, the newest, and kD, the current one, are to stay, which leaves kB and kC to be
  // pruned.
  options().KeepReleases = 1;
  // kB's directory is replaced by a file: its removal fails, kC's does not.
  fs::remove_all(layout_.Releases + "/" + kB);
  std::ofstream(layout_.Releases + "/" + kB) << "x";
  ASSERT_TRUE(service_->Activate(Context::Background(), kD));
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{kA, kB, kD}));
  // The warning carries the ID of the activated release, kD, not that of kB, whose removal failed.
  EXPECT_NE(log_text_.str().find("\"level\":\"WARN\",\"msg\":\"release retention failed\",\"release_id\":\"" + kD +
                                 "\",\"reason\":\"prune_failed\""),
            std::string::npos)
      << log_text_.str();
}

TEST_F(ActivationTest, RemoveReleaseIsRepeatable) {
  AddRelease(kA, 5);
  fs::remove_all(layout_.Releases + "/" + kA);  // a removal that stopped after the directory
  ASSERT_TRUE(service_->TEST_RemoveRelease(Context::Background(), kA));
  EXPECT_TRUE(ListedIDs().empty());
  ASSERT_TRUE(service_->TEST_RemoveRelease(Context::Background(), kA));  // nothing left: still fine
}

}  // namespace
}  // namespace vira::release
