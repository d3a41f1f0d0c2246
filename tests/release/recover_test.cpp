// Start-up recovery: what interrupted operations left goes, the rest stays.
#include <filesystem>

#include "base/context.h"
#include "platform/links.h"
#include "service_fixture.h"

namespace vira::release {
namespace {

namespace fs = std::filesystem;

const std::string kRowless = "20260101T000006Z-00000d";

using RecoverTest = ServiceFixture;

TEST_F(RecoverTest, RemovesLeftoversAndKeepsEveryRetainedRelease) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  AddRelease(kNew, 5);
  AddRelease(kMid, 4);
  AddRelease(kOld, 3);
  options().KeepReleases = 1;
  ASSERT_TRUE(service_->Activate(Context::Background(), kMid));  // prunes kOld
  AddRelease(kOld, 3);
  // kOld's removal was cut short after its manifest went.
  fs::remove(layout_.Manifests + "/" + kOld + ".json");

  fs::create_directories(layout_.Releases + "/.upload-1/x");
  fs::create_directories(layout_.Releases + "/.stage-" + kRowless + "-2/release");
  fs::create_directories(layout_.Releases + "/" + kRowless + "/site");  // moved into place, no row
  std::ofstream(layout_.Manifests + "/" + kRowless + ".json") << "{}";
  std::ofstream(layout_.Manifests + "/.tmp-3") << "{";
  ASSERT_FALSE(vira::testing::MakeSymlinkOrSkipReason("releases/" + kNew, layout_.Root + "/.current-00ff"));
  fs::create_directories(layout_.Releases + "/not-an-id");  // not ours to judge

  auto r = service_->Recover(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Uploads, 1);
  EXPECT_EQ(r->Stages, 1);
  EXPECT_EQ(r->OrphanReleases, 1);
  EXPECT_EQ(r->OrphanManifests, 1);
  EXPECT_EQ(r->ManifestTemporaries, 1);
  EXPECT_EQ(r->CurrentTemporaries, 1);
  EXPECT_EQ(r->HalfRemoved, 1);

  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{kNew, kMid}));
  EXPECT_EQ(vira::testing::ListDir(layout_.Releases), (std::set<std::string>{kNew, kMid, "not-an-id"}));
  EXPECT_EQ(vira::testing::ListDir(layout_.Manifests), (std::set<std::string>{kNew + ".json", kMid + ".json"}));
  EXPECT_FALSE(vira::testing::PathExists(layout_.Root + "/.current-00ff"));
  EXPECT_EQ(*platform::ReadLink(layout_.Root + "/current"), "releases/" + kMid);

  // A second run finds nothing.
  auto again = service_->Recover(Context::Background());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Total(), 0);
}

}  // namespace
}  // namespace vira::release
