/*
 * Checks VerifyStored, which compares one stored file with an expected key, size and hash. Its
 * answer is a reason string, empty when all agree, while an error is kept for a check that could
 * not finish, as after cancellation. Each test builds a temporary root with the shard directory
 * and file that the key spells.
 */
#include "asset/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vira::asset {
namespace {

namespace fs = std::filesystem;
using vira::testing::TempDir;

TEST(VerifyStored, ReasonsAPublishReports) {
  const std::string content = "stored asset bytes";
  const std::string hash = Sha256Hex(content);
  const std::string key = hash.substr(0, 2) + "/" + hash + ".png";
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> prepare;  // the store's file for key
    std::string key;
    int64_t size;
    std::string reason;
  };
  const int64_t size = static_cast<int64_t>(content.size());
  auto store = [&](const std::string& file) { vira::testing::WriteFileText(file, content); };
  // Each row spoils one thing. Both contents are 18 bytes long, so "other content" passes the size
  // check and fails only by hash, while "other size" asks for 19. In the last row the file stands
  // at its proper path, but the key given lacks the shard part.
  const std::vector<Case> cases = {
      {"present", store, key, size, ""},
      {"missing", [](const std::string&) {}, key, size, "missing"},
      {"a directory", [](const std::string& file) { fs::create_directory(file); }, key, size, "not_regular"},
      {"other size", store, key, size + 1, "size_mismatch"},
      {"other content", [](const std::string& file) { vira::testing::WriteFileText(file, "other asset bytes!"); }, key,
       size, "hash_mismatch"},
      {"key not in its written form", store, hash + ".png", size, "not_regular"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::create_directory(root / hash.substr(0, 2));
    c.prepare(root / key);
    auto got = VerifyStored(Context::Background(), root.path(), c.key, c.size, hash);
    // A mismatch is still a successful result; only the reason in it differs.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.reason);
  }
}

TEST(VerifyStored, ALinkToTheContentIsNotRegular) {
  const std::string content = "stored asset bytes";
  const std::string hash = Sha256Hex(content);
  const std::string key = hash.substr(0, 2) + "/" + hash + ".png";
  TempDir root;
  fs::create_directory(root / hash.substr(0, 2));
  // The target has the right bytes and size, so only its being reached through a link can give
  // "not_regular".
  vira::testing::WriteFileText(root / (key + ".real"), content);
  if (auto reason = vira::testing::MakeSymlinkOrSkipReason(root / (key + ".real"), root / key)) GTEST_SKIP() << *reason;
  auto got = VerifyStored(Context::Background(), root.path(), key, static_cast<int64_t>(content.size()), hash);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "not_regular");
}

TEST(VerifyStored, CancelledWhileHashingIsAnError) {
  const std::string content(100000, 'a');
  const std::string hash = Sha256Hex(content);
  TempDir root;
  fs::create_directory(root / hash.substr(0, 2));
  vira::testing::WriteFileText(root / (hash.substr(0, 2) + "/" + hash + ".pdf"), content);
  ContextSource source(Context::Background());
  // File, size and hash all agree here, so only the cancelled context can make the call fail.
  source.Cancel();
  auto got = VerifyStored(source.context(), root.path(), hash.substr(0, 2) + "/" + hash + ".pdf",
                          static_cast<int64_t>(content.size()), hash);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrCanceled));
}

}  // namespace
}  // namespace vira::asset
