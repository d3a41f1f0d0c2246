/*
 * Fills an asset directory, adds releases whose manifests refer to some of the files, and checks
 * which files the service's GC takes as candidates and deletes. What a retained release refers to
 * stays, and retention depends on KeepReleases and the current link. A dry run reports the same
 * kind of counts without deleting. The remaining tests cover what must stop a deletion: a recent
 * write, a name or file type that is no asset, and a retained manifest that cannot be read.
 */
#include <filesystem>

#include "base/context.h"
#include "service_fixture.h"

namespace vira::release {
namespace {

namespace fs = std::filesystem;

using GCTest = ServiceFixture;

TEST_F(GCTest, DryRunCountsAndSamplesInOrder) {
  std::vector<std::string> keys;
  int64_t bytes = 0;
  for (int i = 0; i < 250; ++i) {
    std::string content = "asset " + std::to_string(i);
    keys.push_back(AddAsset(content));
    // The contents run from "asset 0" to "asset 249": 10 of 7 bytes, 90 of 8 and 150 of 9, 2140
    // bytes in all.
    bytes += static_cast<int64_t>(content.size());
  }
  // Keys come from hashes, so the order of creation says nothing about theirs; the sample is
  // expected in key order.
  std::sort(keys.begin(), keys.end());
  auto r = service_->GC(Context::Background(), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->DryRun);
  EXPECT_EQ(r->CandidateCount, 250);
  EXPECT_EQ(r->CandidateBytes, bytes);
  EXPECT_EQ(r->DeletedCount, 0);
  // The sample stops at 100 keys, while the counts above cover all 250 candidates.
  EXPECT_EQ(r->SampleKeys, std::vector<std::string>(keys.begin(), keys.begin() + 100));
  for (const auto& k : keys) EXPECT_TRUE(fs::exists(layout_.Assets + "/" + k));
}

TEST_F(GCTest, RealRunDeletesUnreferencedAndEmptiedShards) {
  std::string kept = AddAsset("kept");
  std::string old_only = AddAsset("only in an old release");
  std::string loose = AddAsset("loose");
  fs::create_directories(layout_.Assets + "/ff");  // empty before: stays
  AddRelease(kNew, 5, ManifestFor({{kept, 4}}));
  AddRelease(kOld, 3, ManifestFor({{old_only, 22}}));
  // Only kNew is retained, so the asset named by kOld alone becomes a candidate along with the one
  // no release names.
  options().KeepReleases = 1;

  auto r = service_->GC(Context::Background(), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CandidateCount, 2);
  EXPECT_EQ(r->DeletedCount, 2);
  EXPECT_EQ(r->DeletedBytes, r->CandidateBytes);
  EXPECT_TRUE(fs::exists(layout_.Assets + "/" + kept));
  EXPECT_FALSE(fs::exists(layout_.Assets + "/" + old_only));
  EXPECT_FALSE(fs::exists(layout_.Assets + "/" + loose));
  // If both hashes began with the same two digits, the kept asset would hold the shard open, so
  // the check applies only when they differ.
  if (old_only.substr(0, 2) != kept.substr(0, 2)) {
    EXPECT_FALSE(fs::exists(layout_.Assets + "/" + old_only.substr(0, 2)));
  }
  EXPECT_TRUE(fs::exists(layout_.Assets + "/ff"));
}

TEST_F(GCTest, MinimumAgeSparesRecentlyWrittenAssets) {
  std::string old_asset = AddAsset("uploaded long ago");
  std::string fresh = AddAsset("uploaded by a deploy that has not published yet");
  // The clock is fixed here and the file times are set relative to it, so ages are exactly two
  // hours and ten minutes however long the test runs.
  const auto written = SystemTime(std::chrono::seconds(1772600000));
  fs::last_write_time(layout_.Assets + "/" + old_asset,
                      std::chrono::file_clock::from_sys(written - std::chrono::hours(2)));
  fs::last_write_time(layout_.Assets + "/" + fresh,
                      std::chrono::file_clock::from_sys(written - std::chrono::minutes(10)));
  options().Now = [&] { return written; };

  struct Case {
    std::chrono::seconds min_age;
    int64_t candidates;
  };
  // Age 0 spares nothing and gives two candidates, one hour spares the ten-minute-old file, and
  // three hours spares both.
  for (const Case& c :
       {Case{std::chrono::seconds(0), 2}, Case{std::chrono::hours(1), 1}, Case{std::chrono::hours(3), 0}}) {
    SCOPED_TRACE(c.min_age.count());
    options().GCMinAssetAge = c.min_age;
    auto r = service_->GC(Context::Background(), true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->CandidateCount, c.candidates);
  }

  options().GCMinAssetAge = std::chrono::hours(1);
  auto r = service_->GC(Context::Background(), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SampleKeys, std::vector<std::string>{old_asset});
  EXPECT_FALSE(fs::exists(layout_.Assets + "/" + old_asset));
  EXPECT_TRUE(fs::exists(layout_.Assets + "/" + fresh));
}

TEST_F(GCTest, CurrentReleaseKeepsItsAssets) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  std::string a = AddAsset("current asset");
  AddRelease(kNew, 5);
  AddRelease(kMid, 4);
  AddRelease(kOld, 3, ManifestFor({{a, 13}}));
  options().KeepReleases = 1;
  // With one release to keep, kMid is pruned, but kOld stays because it is current. Its asset is
  // named by no other release, so zero candidates shows that the current manifest is read too.
  ASSERT_TRUE(service_->Activate(Context::Background(), kOld));
  auto r = service_->GC(Context::Background(), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CandidateCount, 0);
}

TEST_F(GCTest, NeverTouchesWhatIsNotAnAssetFile) {
  std::string hash = Sha256Hex("x");
  std::string shard = layout_.Assets + "/" + hash.substr(0, 2);
  fs::create_directories(shard);
  std::string other = std::string(hash.substr(0, 2)) + std::string(62, '0');
  std::vector<std::string> names = {
      other.substr(0, 2) == hash.substr(0, 2) ? "zz" : other + ".png",  // hash not of this shard
      hash + ".exe",
      [&] {
        std::string up = hash;
        for (auto& c : up) c = static_cast<char>(std::toupper(c));
        return up + ".png";
      }(),
      "." + hash + ".png.tmp-123",
  };
  for (const auto& n : names) std::ofstream(shard + "/" + n) << "x";
  // A directory with a valid asset name must not count as a candidate either.
  fs::create_directory(shard + "/" + hash + ".gif");
  fs::create_directories(layout_.Assets + "/AB");

  auto r = service_->GC(Context::Background(), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CandidateCount, 0);
  for (const auto& n : names) EXPECT_TRUE(fs::exists(shard + "/" + n)) << n;
}

// A link with an asset's name is not an asset: neither it nor the file it
// leads to goes.
TEST_F(GCTest, NeverTouchesALinkWithAnAssetsName) {
  std::string hash = Sha256Hex("x");
  std::string shard = layout_.Assets + "/" + hash.substr(0, 2);
  fs::create_directories(shard);
  ASSERT_TRUE(vira::testing::WriteFileText(dir_ / "outside", "x"));
  if (auto reason = vira::testing::MakeSymlinkOrSkipReason(dir_ / "outside", shard + "/" + hash + ".jpg"))
    GTEST_SKIP() << *reason;

  auto r = service_->GC(Context::Background(), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CandidateCount, 0);
  EXPECT_TRUE(vira::testing::PathExists(shard + "/" + hash + ".jpg"));
  // The content is read again, as deleting through the link would have hit the target instead.
  EXPECT_EQ(vira::testing::ReadFileText(dir_ / "outside"), "x");
}

// The loose asset would be deleted by a run that succeeds, so its survival shows that manifests
// are read before anything is removed. The cases share one release and run in order: the second
// writes anew the manifest that the first deleted, and the third overwrites it.
TEST_F(GCTest, BrokenRetainedManifestStopsBeforeDeleting) {
  std::string loose = AddAsset("loose");
  AddRelease(kNew, 5);
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string message;
  } cases[] = {
      {"missing", [&] { fs::remove(layout_.Manifests + "/" + kNew + ".json"); },
       "inspect retained release manifest " + kNew + ": lstat " + layout_.Manifests + "/" + kNew +
           ".json: no such file or directory"},
      {"too large", [&] { std::ofstream(layout_.Manifests + "/" + kNew + ".json") << std::string(2 << 20, ' '); },
       "retained release manifest " + kNew + " exceeds the configured limit"},
      {"invalid", [&] { std::ofstream(layout_.Manifests + "/" + kNew + ".json") << "{}"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto r = service_->GC(Context::Background(), false);
    ASSERT_FALSE(r);
    // An empty message marks the case where only the start is compared, leaving the parser's own
    // wording open.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("parse retained release manifest " + kNew + ": "))
          << r.error().message();
    }
    EXPECT_TRUE(fs::exists(layout_.Assets + "/" + loose));
  }
}

}  // namespace
}  // namespace vira::release
