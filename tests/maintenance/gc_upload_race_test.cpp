// Garbage collection and asset uploads at once, on keys of one shard: GC
// removes the shard each time it deletes the last asset in it, while uploads
// keep entering it. Neither may fail for it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "asset/store.h"
#include "base/crypto.h"
#include "base/io.h"
#include "release/service_fixture.h"

namespace vira::release {
namespace {

using GCUploadRaceTest = ServiceFixture;

// Contents whose SHA-256 begins with "00", so that every key lands in one shard.
std::vector<std::string> ContentsOfShard00(size_t count) {
  std::vector<std::string> out;
  for (int i = 0; out.size() < count; ++i) {
    std::string content = "race " + std::to_string(i);
    if (Sha256Hex(content).starts_with("00")) out.push_back(std::move(content));
  }
  return out;
}

TEST_F(GCUploadRaceTest, ShardRemovedUnderAnUploadIsMadeAgain) {
  auto store = asset::NewStore(layout_.Assets, 1 << 20);
  ASSERT_TRUE(store) << store.error().message();
  const std::vector<std::string> contents = ContentsOfShard00(300);

  std::atomic<bool> uploading{true};
  std::vector<std::string> gc_failures;
  int collections = 0;
  std::thread collector([&] {
    // No release exists, so every asset is garbage and each run that finds
    // one removes the shard it emptied.
    while (uploading.load()) {
      auto r = service_->GC(Context::Background(), false);
      if (!r) gc_failures.push_back(r.error().message());
      ++collections;
    }
  });
  std::vector<std::string> put_failures;
  for (const std::string& content : contents) {
    const std::string key = "00/" + Sha256Hex(content) + ".png";
    StringReader body(content);
    auto put = store->Put(Context::Background(), key, &body);
    if (!put) put_failures.push_back(put.error().message());
  }
  uploading = false;
  collector.join();

  EXPECT_TRUE(put_failures.empty()) << put_failures.size() << " uploads failed, first: " << put_failures[0];
  EXPECT_TRUE(gc_failures.empty()) << gc_failures.size() << " collections failed, first: " << gc_failures[0];
  EXPECT_GT(collections, 0);
}

}  // namespace
}  // namespace vira::release
