// The keys an operator may add beyond the limits: the body idle timeout, the
// minimum age of collected assets and the error text in failure events.
#include <gtest/gtest.h>

#include <string>

#include "config/vira.h"
#include "testing/temp_dir.h"

namespace vira::config {
namespace {

struct Case {
  std::string yaml;  // appended to "dataDir: /srv/vira\n" (on volume C on Windows)
  EnvValues env;     // the environment
  std::string want;  // "" for success, else the error's text
  int64_t body_idle = 60;
  int64_t gc_min_age = 0;
  bool log_error_text = false;
};

TEST(OperatorKeys, DefaultsYamlEnvironmentAndValidation) {
  const Case cases[] = {
      {"", {}, ""},
      {"bodyIdleTimeoutSeconds: 5\ngcMinAssetAgeSeconds: 3600\nlogErrorText: true\n", {}, "", 5, 3600, true},
      {"logErrorText: false\n", {{"ROZAZEZ_VIRA_LOG_ERROR_TEXT", "1"}}, "", 60, 0, true},
      {"logErrorText: true\n", {{"ROZAZEZ_VIRA_LOG_ERROR_TEXT", "false"}}, "", 60, 0, false},
      {"", {{"ROZAZEZ_VIRA_BODY_IDLE_TIMEOUT_SECONDS", "7"}, {"ROZAZEZ_VIRA_GC_MIN_ASSET_AGE_SECONDS", "0"}}, "", 7, 0},
      {"bodyIdleTimeoutSeconds: 0\n", {}, "bodyIdleTimeoutSeconds must be a positive integer"},
      {"gcMinAssetAgeSeconds: -1\n", {}, "gcMinAssetAgeSeconds must not be negative"},
      {"logErrorText: yes\n", {}, "cannot decode \"yes\" into logErrorText (a boolean)"},
      {"logErrorText: \"true\"\n", {}, "cannot decode \"true\" into logErrorText (a boolean)"},
      {"", {{"ROZAZEZ_VIRA_LOG_ERROR_TEXT", "on"}}, "ROZAZEZ_VIRA_LOG_ERROR_TEXT must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    vira::testing::TempDir tmp;
    ASSERT_TRUE(vira::testing::WriteFileText(tmp / "vira.yaml",
                                             "dataDir: " + vira::testing::HostAbs("/srv/vira") + "\n" + c.yaml));
    auto got = ResolveVIRA(tmp / "vira.yaml", MapLookupEnv(c.env));
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->BodyIdleTimeoutSeconds, c.body_idle);
    EXPECT_EQ(got->GCMinAssetAgeSeconds, c.gc_min_age);
    EXPECT_EQ(got->LogErrorText, c.log_error_text);
  }
}

}  // namespace
}  // namespace vira::config
