// The opt-in error text: failure events of requests answered with 500 end
// with "error", the failure's text and its causes; nothing else changes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_util.h"
#include "release/errors.h"

namespace vira::api {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the api test helpers
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const Error kCause("disk I/O error");
// The message already includes the cause's text. The logged text must not repeat it, so "disk I/O
// error" is expected once.
const Error kFailure = Error::Wrap("query releases: disk I/O error", kCause);

// The option and the status both have to agree: "error" appears with the option on and an answer
// of 500, and is absent if either is missing.
TEST(ErrorText, OnlyWhenAskedAndOnlyFor500) {
  struct Case {
    std::string name;
    bool log_error_text;
    Error err;
    int status;
    std::string want_error;  // "" when the event must not carry "error"
  };
  // The third row's message lacks its cause, so the cause is appended after a colon: "commit
  // release" becomes "commit release: disk I/O error". The last row is a client's mistake,
  // answered with 400, so it logs no text even with the option on.
  const Case cases[] = {
      {"off", false, kFailure, 500, ""},
      {"on", true, kFailure, 500, "query releases: disk I/O error"},
      {"on, cause kept apart", true, Error::Wrap("commit release", kCause), 500, "commit release: disk I/O error"},
      {"on, not a 500", true, release::NewUploadError("missing archive part"), 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.options.LogErrorText = c.log_error_text;
    f.releases->publish = [&](release::PublishRequest&, const token::Token&) -> Result<release::PublishResult> {
      return Fail(c.err);
    };
    Response resp = f.Do({.method = "POST", .path = "/api/v1/releases", .bearer = kDeploySecret});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_THAT(resp.body, Not(HasSubstr("disk I/O")));  // never to the client
    auto failed = f.log.Events("release operation failed");
    ASSERT_EQ(failed.size(), 1u);
    // Absence is checked with contains, since reading a missing member with at() would throw.
    if (c.want_error.empty()) {
      EXPECT_FALSE(failed[0].contains("error"));
      continue;
    }
    // The new attribute comes after the token's, so the order of the existing ones is unchanged
    // for readers of the log.
    EXPECT_THAT(AttrNames(failed[0]), ElementsAre("request_id", "phase", "reason", "release_id", "token_id",
                                                  "token_name", "token_permission", "error"));
    EXPECT_EQ(S(failed[0].at("error")), c.want_error);
  }
}

// Assets, maintenance and tokens log their failures under different messages. One failing request
// to each area shows that the option reaches them too.
TEST(ErrorText, EveryFailureEventAnsweredWith500) {
  Fixture f;
  f.options.LogErrorText = true;
  // The three hooks fail with the same error, so one expected text serves the loop at the end.
  f.assets->put = [](std::string_view, Result<std::string>) -> Result<asset::PutResult> { return Fail(kFailure); };
  f.maintenance->gc = [](bool) -> Result<release::GCResult> { return Fail(kFailure); };
  f.tokens->list = []() -> Result<std::vector<token::Token>> { return Fail(kFailure); };
  const std::string key = fmt::format("{}.png", std::string(64, 'a'));

  EXPECT_EQ(f.Do({.method = "PUT",
                  .path = "/api/v1/assets/" + key,
                  .headers = {{"Content-Type", "application/octet-stream"}},
                  .body = "x",
                  .bearer = kDeploySecret})
                .status,
            500);
  // The body must be a valid gc request; otherwise it would be refused before the failing hook is
  // reached.
  EXPECT_EQ(f.Do({.method = "POST",
                  .path = "/api/v1/maintenance/gc",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = R"({"dryRun":true})",
                  .bearer = kAdminSecret})
                .status,
            500);
  EXPECT_EQ(f.Do({.method = "GET", .path = "/api/v1/tokens", .bearer = kAdminSecret}).status, 500);
  // The three requests share one fixture and so one log, in which each message must occur once.
  for (const char* msg : {"asset operation failed", "maintenance operation failed", "list tokens failed"}) {
    SCOPED_TRACE(msg);
    auto events = f.log.Events(msg);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(AttrNames(events[0]).back(), "error");
    EXPECT_EQ(S(events[0].at("error")), "query releases: disk I/O error");
  }
}

}  // namespace
}  // namespace vira::api
