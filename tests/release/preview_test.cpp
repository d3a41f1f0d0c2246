// Previews: releases published without going live, and made live later.
#include <filesystem>

#include "base/context.h"
#include "publish_fixtures.h"
#include "release/current_link.h"

namespace vira::release {
namespace {

namespace fs = std::filesystem;
using namespace vira::release::testing;  // NOLINT(google-build-using-namespace)

// These tests check how a preview release is stored, listed, retained, activated and removed
// beside live releases. The table test feeds rows built here straight to RetainedSet. The fixture
// tests go through the service and then compare two views of the outcome: the flags and order that
// List reports, and the files below layout_.
Release Row(std::string id, bool preview) {
  Release r;
  r.ID = std::move(id);
  r.Preview = preview;
  return r;
}

// In the second case, {2, 2} admits a and b as live releases and p1 and p2 as previews. p3 is the
// third preview and drops out, while c is past the live bound and survives only because it is the
// one to keep.
TEST(RetainedSetTest, PreviewsHaveTheirOwnBound) {
  struct Case {
    std::string name;
    std::vector<Release> releases;  // newest first
    // The live bound comes first, then the preview bound.
    Retention retention;
    // Retained whatever the bounds say; empty when no release is current.
    std::string keep;
    std::set<std::string> want;
  } cases[] = {
      {"no previews: the newest and keep",
       {Row("a", false), Row("b", false), Row("c", false), Row("d", false)},
       {2, 5},
       "d",
       {"a", "b", "d"}},
      {"previews do not push live releases out",
       {Row("p1", true), Row("p2", true), Row("a", false), Row("p3", true), Row("b", false), Row("c", false)},
       {2, 2},
       "c",
       {"p1", "p2", "a", "b", "c"}},
      {"a run of previews keeps only the newest",
       {Row("p1", true), Row("p2", true), Row("p3", true), Row("a", false), Row("b", false)},
       {1, 1},
       "b",
       {"p1", "a", "b"}},
      {"nothing current", {Row("p1", true), Row("a", false)}, {1, 1}, "", {"p1", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RetainedSet(c.releases, c.retention, c.keep), c.want) << c.name;
}

class PreviewTest : public PublishFixture {
 protected:
  void SetUp() override {
    // Must run first: the base SetUp installs its own fixed clock, which would replace the one set
    // below. The counter advances with each clock call, so a publish that reads the clock twice
    // moves time by two seconds.
    PublishFixture::SetUp();
    // One second per release, so that "newest" is well defined.
    options().Now = [this] { return SystemTime(std::chrono::seconds(1772600767 + clock_calls_++)); };
  }

  // Uploads a real archive with a manifest that names no assets. The result is returned unchecked,
  // so callers assert on it before dereferencing.
  Result<PublishResult> PublishSite(const std::map<std::string, std::string>& site, bool preview) {
    std::string manifest = ManifestOf({});
    auto request = TestRequest::Form(FormBody(UploadParts(manifest, ArchiveOf(site))));
    return service_->Publish(Context::Background(), request.get(), token_, {.Preview = preview});
  }

  // Keyed by ID, so the result says nothing about list order. A failed List is recorded as a test
  // failure and yields an empty map.
  std::map<std::string, bool> PreviewFlags() {
    std::map<std::string, bool> flags;
    auto list = service_->List(Context::Background());
    EXPECT_TRUE(list) << list.error().message();
    if (list)
      for (const Release& r : *list->Releases) flags[r.ID] = r.Preview;
    return flags;
  }
};

TEST_F(PreviewTest, IsStoredButNotLiveUntilActivated) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  auto live = PublishSite({{"index.html", "live"}}, false);
  ASSERT_TRUE(live) << live.error().message();
  auto preview = PublishSite({{"index.html", "preview"}}, true);
  ASSERT_TRUE(preview) << preview.error().message();
  // Changed is about what is live, not about what was stored: it is false here and true for the
  // activation below.
  EXPECT_FALSE(preview->Changed);
  EXPECT_TRUE(preview->Release.Preview);

  EXPECT_EQ(*currentID(layout_), live->Release.ID);
  EXPECT_EQ(ReadFileText(layout_.Root + "/current/index.html"), "live");
  EXPECT_EQ(ReadFileText(layout_.Releases + "/" + preview->Release.ID + "/index.html"), "preview");
  EXPECT_TRUE(fs::exists(layout_.Manifests + "/" + preview->Release.ID + ".json"));
  EXPECT_EQ(PreviewFlags(), (std::map<std::string, bool>{{live->Release.ID, false}, {preview->Release.ID, true}}));

  auto activated = service_->Activate(Context::Background(), preview->Release.ID);
  ASSERT_TRUE(activated) << activated.error().message();
  EXPECT_TRUE(activated->Changed);
  EXPECT_TRUE(activated->Release.Preview);  // what it was
  EXPECT_EQ(ReadFileText(layout_.Root + "/current/index.html"), "preview");
  // Activation clears the flag in the stored row, and the release it replaces does not turn into a
  // preview.
  EXPECT_EQ(PreviewFlags(), (std::map<std::string, bool>{{live->Release.ID, false}, {preview->Release.ID, false}}));
}

TEST_F(PreviewTest, FirstPublishAsPreviewLeavesNothingLive) {
  auto preview = PublishSite(kSite, true);
  ASSERT_TRUE(preview) << preview.error().message();
  // symlink_status does not follow the link, so even a dangling `current` would count as existing
  // and fail the test.
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.Root + "/current")));
  auto list = service_->List(Context::Background());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->CurrentID, "");
}

TEST_F(PreviewTest, ARunOfPreviewsKeepsTheRollbackTarget) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  options().KeepReleases = 2;
  options().KeepPreviews = 5;
  auto older = PublishSite({{"index.html", "older"}}, false);
  auto live = PublishSite({{"index.html", "live"}}, false);
  ASSERT_TRUE(older && live);
  std::vector<std::string> previews;
  // Eleven previews exceed both bounds together (2 + 5), so a shared count would push out the
  // older live release.
  for (int i = 0; i < 11; ++i) {
    auto p = PublishSite({{"index.html", "preview " + std::to_string(i)}}, true);
    ASSERT_TRUE(p) << p.error().message();
    previews.push_back(p->Release.ID);
  }
  // The release before the current one stays: keepReleases counts the live
  // releases only, and the previews have a bound of their own.
  std::vector<std::string> want(previews.rbegin(), previews.rbegin() + 5);
  // The list is newest first: previews 10 down to 6, then the two live releases.
  want.push_back(live->Release.ID);
  want.push_back(older->Release.ID);
  EXPECT_EQ(ListedIDs(), want);
  EXPECT_FALSE(fs::exists(layout_.Releases + "/" + previews.front()));
  EXPECT_EQ(*currentID(layout_), live->Release.ID);
  // Shows that the older release can still be made live, not merely that its row is listed.
  ASSERT_TRUE(service_->Activate(Context::Background(), older->Release.ID));
}

TEST_F(PreviewTest, FailedActivationLeavesItAPreview) {
  AddRelease(kNew, 5, "{\"schemaVersion\":1,\"assets\":[]}", true);
  // With its manifest gone the release cannot be activated, and the failed attempt must not have
  // cleared the preview flag.
  fs::remove(layout_.Manifests + "/" + kNew + ".json");
  EXPECT_EQ(service_->Activate(Context::Background(), kNew).error().message(),
            "release manifest is missing or invalid");
  EXPECT_EQ(PreviewFlags(), (std::map<std::string, bool>{{kNew, true}}));
}

TEST_F(PreviewTest, GarbageCollectionKeepsTheAssetsOfRetainedPreviews) {
  std::string key = AddAsset("preview image");
  // The preview's manifest is the only one naming this asset; 13 is the byte length of "preview
  // image".
  AddRelease(kNew, 5, ManifestFor({{key, 13}}), true);
  auto gc = service_->GC(Context::Background(), false);
  ASSERT_TRUE(gc) << gc.error().message();
  EXPECT_EQ(gc->CandidateCount, 0);
  EXPECT_TRUE(fs::exists(layout_.Assets + "/" + key));
}

TEST_F(PreviewTest, ARemovedPreviewTakesItsMarkAlong) {
  AddRelease(kNew, 5, "{\"schemaVersion\":1,\"assets\":[]}", true);
  ASSERT_TRUE(service_->TEST_RemoveRelease(Context::Background(), kNew));
  AddRelease(kNew, 5);  // the same ID again, published to go live
  // A mark that outlived the removal would show up here as true, since the ID is the same.
  EXPECT_EQ(PreviewFlags(), (std::map<std::string, bool>{{kNew, false}}));
}

}  // namespace
}  // namespace vira::release
