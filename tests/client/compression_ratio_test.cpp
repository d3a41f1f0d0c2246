// Whether the service will take the archive's compression ratio, decided
// while a deploy writes it, before any request.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/deploy.h"
#include "config/vira.h"
#include "http/test_util.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

using vira::testing::TempDir;

// The service's rule, at its edges: nothing is asked below the threshold,
// then the ratio times the compressed bytes must reach the unpacked ones.
TEST(CheckCompressionRatioTest, AppliesTheServicesRuleFileByFile) {
  const config::VIRA limits{};
  const int64_t threshold = limits.CompressionRatioThresholdBytes;
  const int64_t ratio = limits.MaxCompressionRatio;
  const struct {
    int64_t unpacked, compressed;
    bool ok;
  } cases[] = {
      {threshold, 0, true},
      {threshold + 1, 0, false},
      {threshold + 1, (threshold + 1) / ratio, false},
      {threshold + 1, (threshold + 1) / ratio + 1, true},
      {ratio * threshold, threshold, true},
      {ratio * threshold + 1, threshold, false},
      {limits.UnpackedBytes, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.unpacked << " against " << c.compressed);
    auto checked = CheckCompressionRatio("big.bin", c.unpacked, c.compressed, SiteLimits{});
    EXPECT_EQ(static_cast<bool>(checked), c.ok);
    if (!checked) {
      EXPECT_TRUE(checked.error().message().starts_with(
          fmt::format("big.bin: {} bytes unpacked up to the end of this file against {} compressed bytes before it "
                      "exceed the compression ratio limit of 100 (maxCompressionRatio, vira's default",
                      c.unpacked, c.compressed)))
          << checked.error().message();
    }
  }
}

// A large file that does not compress, where the service would refuse the
// release after the assets went up: refused while the archive is written,
// after the one question for the service's limits (an older service here,
// which answers every request with 404).
TEST(DeployTest, IncompressibleLargeFileIsRefusedBeforeAnyUpload) {
  const config::VIRA limits{};
  TempDir site, temp;
  ASSERT_TRUE(vira::testing::WriteFileText(site / "index.html", std::string(4096, 'h')));
  std::string noise(static_cast<size_t>(limits.CompressionRatioThresholdBytes + (1 << 20)), '\0');
  uint64_t x = 0x9e3779b97f4a7c15;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  ASSERT_TRUE(vira::testing::WriteFileText(site / "video.bin", noise));

  std::mutex mu;
  std::vector<std::string> asked;
  http::testing::TestServer older([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    asked.push_back(r.method + " " + r.path);
    w.WriteHeader(404);
  });
  DeployOptions o;
  auto url = ParseURL("http://" + older.addr());
  ASSERT_TRUE(url);
  o.Service = *url;
  o.Token = "vir_t";
  o.SiteDir = site.path();
  o.TempDir = temp.path();
  o.BlogCommit = std::string(40, 'a');
  o.ThemeCommits = {{"main", std::string(40, 'b')}};
  o.RAZVersion = "test";
  auto deployed = Deploy(Context::Background(), o);
  ASSERT_FALSE(deployed);
  EXPECT_TRUE(
      deployed.error().message().starts_with("archive: video.bin: 17829888 bytes unpacked up to the end of "
                                             "this file against "))
      << deployed.error().message();
  EXPECT_TRUE(deployed.error().message().ends_with("belongs in --assets")) << deployed.error().message();
  EXPECT_TRUE(vira::testing::ListDir(temp.path()).empty());
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"GET /api/v1/service"});
}

}  // namespace
}  // namespace vira::client
