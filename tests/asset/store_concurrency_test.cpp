#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asset/asset_fixture.h"
#include "asset/store.h"
#include "base/context.h"
#include "base/scope_exit.h"
#include "testing/matchers.h"

namespace vira::asset {
namespace {

using testing::Bytes;
using testing::DotFiles;
using testing::KeyOf;
using testing::ReadFileText;
using testing::SteeredReader;
using testing::TempDir;
using testing::WriteFileText;
using vira::testing::HasError;
using vira::testing::IsOk;

constexpr int kUploaders = 8;

// All uploaders finish receiving before any of them decides, so exactly one
// commits and every other one has to find and verify the stored file.
TEST(StoreConcurrencyTest, OneKeyManyUploaders) {
  TempDir dir;
  auto store = NewStore(dir.path(), 1 << 20);
  ASSERT_THAT(store, IsOk());
  const std::string content = Bytes(200000);
  const std::string key = KeyOf(content, "webp");
  std::latch all_received(kUploaders);
  std::vector<Result<PutResult>> results(kUploaders, Fail(Error("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kUploaders; ++i) {
      threads.emplace_back([&, i] {
        SteeredReader body(content, [&](size_t offset) -> std::optional<Error> {
          if (offset == content.size()) all_received.arrive_and_wait();
          return std::nullopt;
        });
        results[i] = store->Put(Context::Background(), key, &body);
      });
    }
  }
  int created = 0;
  for (const auto& r : results) {
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Size, static_cast<int64_t>(content.size()));
    created += r->Created;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ReadFileText(dir.path() + "/" + key), content);
  EXPECT_TRUE(DotFiles(dir.path() + "/" + key.substr(0, 2)).empty());
}

// Uploads of different assets that race to create one shard directory all
// succeed.
TEST(StoreConcurrencyTest, UploadsRaceForOneShard) {
  TempDir dir;
  auto store = NewStore(dir.path(), 1 << 20);
  ASSERT_THAT(store, IsOk());
  std::map<std::string, std::vector<std::string>> by_shard;
  std::vector<std::string> contents;
  for (int n = 0; contents.empty(); ++n) {
    std::string content = "asset " + std::to_string(n);
    auto& group = by_shard[KeyOf(content, "png").substr(0, 2)];
    group.push_back(content);
    if (group.size() == kUploaders) contents = group;
  }
  std::latch start(kUploaders);
  std::vector<Result<PutResult>> results(kUploaders, Fail(Error("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kUploaders; ++i) {
      threads.emplace_back([&, i] {
        SteeredReader body(contents[i]);
        start.arrive_and_wait();
        results[i] = store->Put(Context::Background(), KeyOf(contents[i], "png"), &body);
      });
    }
  }
  for (int i = 0; i < kUploaders; ++i) {
    ASSERT_THAT(results[i], IsOk());
    EXPECT_TRUE(results[i]->Created);
    EXPECT_EQ(ReadFileText(dir.path() + "/" + KeyOf(contents[i], "png")), contents[i]);
  }
}

// While a body is still arriving, the final path shows either nothing (Put)
// or the old file untouched (Repair); the bytes so far sit in a temporary
// file beside it.
TEST(StoreConcurrencyTest, InFlightBodyIsNeverVisibleAtTheFinalPath) {
  const std::string content = Bytes(300000);
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "put");
    TempDir dir;
    auto store = NewStore(dir.path(), 1 << 20);
    ASSERT_THAT(store, IsOk());
    const std::string key = KeyOf(content, "pdf");
    const std::string shard = dir.path() + "/" + key.substr(0, 2);
    const std::string file = dir.path() + "/" + key;
    if (repair) {
      ASSERT_TRUE(std::filesystem::create_directory(vira::testing::FsPath(shard)));
      WriteFileText(file, "damaged");
    }
    std::promise<void> halfway, go_on;
    std::once_flag halfway_once;
    auto reach_halfway = [&] { std::call_once(halfway_once, [&] { halfway.set_value(); }); };
    auto go_on_future = go_on.get_future();
    SteeredReader body(content, [&](size_t offset) -> std::optional<Error> {
      if (offset >= content.size() / 2 && offset < content.size() / 2 + 16384) {
        reach_halfway();
        go_on_future.wait();
      }
      return std::nullopt;
    });
    bool done_flag = false;
    bool released = false;
    auto release = [&] {
      if (!std::exchange(released, true)) go_on.set_value();
    };
    std::jthread uploader([&] {
      done_flag = repair ? store->Repair(Context::Background(), key, &body).value_or(RepairResult{}).Repaired
                         : store->Put(Context::Background(), key, &body).value_or(PutResult{}).Created;
      reach_halfway();  // an upload that ends early must not leave the test waiting
    });
    // Declared after the thread so it runs first: a failed check below must
    // not leave the uploader waiting while the thread is joined.
    ScopeExit release_on_failure = release;
    halfway.get_future().wait();

    if (repair) {
      EXPECT_EQ(ReadFileText(file), "damaged");
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
      auto head = store->Head(Context::Background(), key);
      EXPECT_THAT(head, HasError(ErrAssetNotFound));
    }
    auto temps = DotFiles(shard);
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(temps[0].starts_with("." + key.substr(3, 64) + (repair ? ".repair-" : ".upload-"))) << temps[0];

    release();
    uploader.join();
    EXPECT_TRUE(done_flag);
    EXPECT_EQ(ReadFileText(file), content);
    EXPECT_TRUE(DotFiles(shard).empty());
  }
}

}  // namespace
}  // namespace vira::asset
