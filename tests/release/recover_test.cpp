// Start-up recovery: what interrupted operations left goes, the rest stays.
#include <filesystem>

#include "base/context.h"
#include "platform/links.h"
#include "release/current_link.h"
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
  service_->TEST_WaitForRemovals();
  AddRelease(kOld, 3);
  // kOld's removal was cut short after its manifest went.
  fs::remove(layout_.Manifests + "/" + kOld + ".json");

  fs::create_directories(layout_.Releases + "/.upload-1/x");
  fs::create_directories(layout_.Releases + "/.stage-" + kRowless + "-2/release");
  fs::create_directories(layout_.Releases + "/.removing-" + kOld + "-00ff/site");  // deletion cut short
  fs::create_directories(layout_.Releases + "/" + kRowless + "/site");             // moved into place, no row
  std::ofstream(layout_.Manifests + "/" + kRowless + ".json") << "{}";
  std::ofstream(layout_.Manifests + "/.tmp-3") << "{";
  ASSERT_FALSE(vira::testing::MakeSymlinkOrSkipReason("releases/" + kNew, layout_.Root + "/.current-00ff"));
  fs::create_directories(layout_.Releases + "/not-an-id");  // not ours to judge

  // As the service starts: the temporaries before the database opens, then
  // what takes the database to tell.
  auto temporaries = RemoveTemporaries(layout_);
  ASSERT_TRUE(temporaries) << temporaries.error().message();
  EXPECT_EQ(temporaries->Uploads, 1);
  EXPECT_EQ(temporaries->Stages, 1);
  EXPECT_EQ(temporaries->ManifestTemporaries, 1);
  EXPECT_EQ(temporaries->CurrentTemporaries, 1);
  EXPECT_EQ(temporaries->Retired, 1);
  EXPECT_EQ(temporaries->Total(), 5);
  auto r = service_->Recover(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OrphanReleases, 1);
  EXPECT_EQ(r->OrphanManifests, 1);
  EXPECT_EQ(r->HalfRemoved, 1);
  EXPECT_EQ(r->Total(), 3);

  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{kNew, kMid}));
  EXPECT_EQ(vira::testing::ListDir(layout_.Releases), (std::set<std::string>{kNew, kMid, "not-an-id"}));
  EXPECT_EQ(vira::testing::ListDir(layout_.Manifests), (std::set<std::string>{kNew + ".json", kMid + ".json"}));
  EXPECT_FALSE(vira::testing::PathExists(layout_.Root + "/.current-00ff"));
  EXPECT_EQ(*platform::ReadLink(layout_.Root + "/current"), "releases/" + kMid);

  // A second run finds nothing.
  auto again = service_->Recover(Context::Background());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Total(), 0);
  EXPECT_EQ(RemoveTemporaries(layout_)->Total(), 0);
}

// Releases without a row that no interrupted publish explains lost their rows
// with the database (deleted, or restored from an older backup): they are
// kept, and a current release without a row stops the start.
struct LostRowsCase {
  std::string name;
  std::vector<std::string> rows;     // releases with a row
  std::vector<std::string> rowless;  // release directories and manifests without one
  std::string current;
  std::vector<std::string> kept;  // reported as kept; unused when `fails`
  bool fails = false;
};

class LostRowsTest : public ServiceFixture, public ::testing::WithParamInterface<LostRowsCase> {};

TEST_P(LostRowsTest, ReleasesTheDatabaseLostAreKept) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  const LostRowsCase& c = GetParam();
  int n = 0;
  for (const std::string& id : c.rows) AddRelease(id, ++n);
  for (const std::string& id : c.rowless) {
    fs::create_directories(layout_.Releases + "/" + id + "/site");
    std::ofstream(layout_.Manifests + "/" + id + ".json") << "{}";
  }
  ASSERT_TRUE(switchCurrent(layout_, c.current));
  const auto releases_before = vira::testing::ListDir(layout_.Releases);
  const auto manifests_before = vira::testing::ListDir(layout_.Manifests);

  auto r = service_->Recover(Context::Background());
  if (c.fails) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("the database has no row for the current release " + c.current),
              std::string::npos)
        << r.error().message();
  } else {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->KeptWithoutRow, c.kept);
    EXPECT_EQ(r->OrphanReleases, 0);
  }
  EXPECT_EQ(vira::testing::ListDir(layout_.Releases), releases_before);
  EXPECT_EQ(vira::testing::ListDir(layout_.Manifests), manifests_before);
}

const std::string kNewer = "20260101T000007Z-00000e";

INSTANTIATE_TEST_SUITE_P(
    Recover, LostRowsTest,
    ::testing::Values(LostRowsCase{"TwoNewerThanEveryRow", {kOld, kMid}, {kNew, kNewer}, kMid, {kNew, kNewer}},
                      LostRowsCase{"OneOlderThanTheNewestRow", {kOld, kNew}, {kMid}, kNew, {kMid}},
                      LostRowsCase{"TheCurrentOneHasNoRow", {kOld}, {kMid, kNew}, kNew, {}, true},
                      LostRowsCase{"NoRowsAtAll", {}, {kOld, kMid, kNew}, kMid, {}, true}),
    [](const ::testing::TestParamInfo<LostRowsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vira::release
