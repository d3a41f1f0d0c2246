// GET /api/v1/service: what a client learns before it deploys.
#include <gtest/gtest.h>

#include "api_test_util.h"

namespace vira::api::testing {
namespace {

TEST(ServiceInfoTest, TellsAnyTokenTheVersionLimitsAndFeatures) {
  Fixture f;
  f.options.Version = "1.2.3";
  // The nine values all differ, so a limit reported under another limit's key changes the expected
  // body below.
  f.options.Limits = {100, 200, 300, 400, 500, 600, 700, 800, 90};
  Response resp = f.Do({.method = "GET", .path = "/api/v1/service", .bearer = kDeploySecret});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(
      resp.body,
      R"({"code":0,"msg":"","data":{"features":["preview","assets-check"],"limits":{"compressionRatioThresholdBytes":800,)"
      R"("entries":700,"fileBytes":500,"manifestAssets":400,"manifestBytes":300,"maxCompressionRatio":90,)"
      R"("metadataBytes":200,"requestBytes":100,"unpackedBytes":600},"version":"1.2.3"}})"
      "\n");

  // Even an admin token gets 404 for a POST here, while a GET without a token gets 401: any valid
  // token may read this, but a token there must be.
  EXPECT_EQ(f.Do({.method = "POST", .path = "/api/v1/service", .bearer = kAdminSecret}).status, 404);
  EXPECT_EQ(f.Do({.method = "GET", .path = "/api/v1/service"}).status, 401);
}

}  // namespace
}  // namespace vira::api::testing
