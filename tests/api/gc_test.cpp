// The garbage-collection endpoint: its request body rules and its answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_util.h"

namespace vira::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kGC = "/api/v1/maintenance/gc";

// Each case sends one raw body, then checks both the answer and what reached the service. A 200
// must come with exactly one GC call; a 400 or 413 must leave the service uncalled and no
// operation event in the log.
TEST(GCEndpointTest, RequestBodies) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string msg;              // "" on success
    std::optional<bool> dry_run;  // what GC was called with
  };
  // The string alone is 5000 bytes, so the object is still open when the 4096-byte limit is
  // reached, and size decides before the extra member can.
  const std::string big_member = R"({"dryRun":true,"pad":")" + std::string(5000, 'x') + "\"}";
  // 413 is the answer only when the limit cuts a value short. {"dryRun":true} is 15 bytes, so 4096
  // - 15 = 4081 spaces end exactly at the limit and pass. With 5000 spaces the body is 5015 bytes
  // but gets 400, because the object was already complete; a syntax error at the second byte also
  // comes before the size. An empty object, a null member and a null body all count as a missing
  // flag, with their own message.
  const Case cases[] = {
      {"dry run", R"({"dryRun":true})", 200, "", true},
      {"delete", R"({"dryRun":false})", 200, "", false},
      {"white space around", " \n{ \"dryRun\" : true }\r\n\t ", 200, "", true},
      {"ends exactly at the limit", R"({"dryRun":true})" + std::string(4096 - 15, ' '), 200, "", true},
      {"empty object", "{}", 400, "dryRun is required", std::nullopt},
      {"null member", R"({"dryRun":null})", 400, "dryRun is required", std::nullopt},
      {"null body", "null", 400, "dryRun is required", std::nullopt},
      {"extra member", R"({"dryRun":true,"force":true})", 400, "invalid garbage collection request", std::nullopt},
      {"member twice", R"({"dryRun":true,"dryRun":false})", 400, "invalid garbage collection request", std::nullopt},
      {"member twice, once null", R"({"dryRun":null,"dryRun":true})", 400, "invalid garbage collection request",
       std::nullopt},
      {"member in other case", R"({"dryrun":true})", 400, "invalid garbage collection request", std::nullopt},
      {"string flag", R"({"dryRun":"true"})", 400, "invalid garbage collection request", std::nullopt},
      {"number flag", R"({"dryRun":1})", 400, "invalid garbage collection request", std::nullopt},
      {"empty body", "", 400, "invalid garbage collection request", std::nullopt},
      {"only white space", "  \n", 400, "invalid garbage collection request", std::nullopt},
      {"malformed", R"({"dryRun":tru})", 400, "invalid garbage collection request", std::nullopt},
      {"truncated", R"({"dryRun":true)", 400, "invalid garbage collection request", std::nullopt},
      {"array", "[true]", 400, "invalid garbage collection request", std::nullopt},
      {"two objects", R"({"dryRun":true}{"dryRun":false})", 400, "invalid garbage collection request", std::nullopt},
      {"trailing text", R"({"dryRun":true} x)", 400, "invalid garbage collection request", std::nullopt},
      {"object past the limit", big_member, 413, "garbage collection request is too large", std::nullopt},
      {"number past the limit", std::string(5000, '1'), 413, "garbage collection request is too large", std::nullopt},
      {"white space past the limit", R"({"dryRun":true})" + std::string(5000, ' '), 400,
       "invalid garbage collection request", std::nullopt},
      {"syntax error before the limit", "{x" + std::string(5000, ' '), 400, "invalid garbage collection request",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps earlier calls and events out of the emptiness checks below.
    Fixture f;
    // A chunked body declares no length, so one that is too long can be noticed only while it is
    // being read.
    Response resp = f.Do({.method = "POST", .path = kGC, .body = c.body, .chunked = true, .bearer = kAdminSecret});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Msg(), c.msg);
    // This asks whether a value is set, not whether it is true: the delete case holds false and
    // must still come here.
    if (c.dry_run) {
      EXPECT_THAT(f.maintenance->gc_calls, ElementsAre(*c.dry_run));
    } else {
      EXPECT_TRUE(f.maintenance->gc_calls.empty());
      EXPECT_TRUE(f.log.Events("maintenance operation").empty());
    }
  }
}

TEST(GCEndpointTest, ResultAndEvents) {
  Fixture f;
  f.maintenance->gc = [](bool dry_run) -> Result<release::GCResult> {
    return release::GCResult{dry_run, 3, 300, 0, 0, {"aa/" + std::string(64, 'a') + ".png"}};
  };
  Response resp = f.Do({.method = "POST", .path = kGC, .body = R"({"dryRun":true})", .bearer = kAdminSecret});
  ASSERT_EQ(resp.status, 200);
  // Comparing the whole text pins what parsed JSON would hide: the alphabetical order of the
  // members in data and the closing newline.
  EXPECT_EQ(resp.body,
            "{\"code\":0,\"msg\":\"\",\"data\":{\"candidateBytes\":300,\"candidateCount\":3,"
            "\"deletedBytes\":0,\"deletedCount\":0,\"dryRun\":true,\"sampleKeys\":[\"aa/" +
                std::string(64, 'a') + ".png\"]}}\n");
  auto events = f.log.Events("maintenance operation");
  ASSERT_EQ(events.size(), 2u);
  // Both events share one attribute list, so the started event carries the counts too, as zeros,
  // before the service has reported any.
  for (const auto& e : events)
    EXPECT_THAT(AttrNames(e),
                ElementsAre("request_id", "phase", "result", "dry_run", "candidate_count", "candidate_bytes",
                            "deleted_count", "deleted_bytes", "token_id", "token_name", "token_permission"));
  EXPECT_EQ(events[0].at("result"), "started");
  EXPECT_EQ(events[0].at("candidate_count"), 0);
  EXPECT_EQ(events[1].at("result"), "succeeded");
  EXPECT_EQ(events[1].at("candidate_count"), 3);
  EXPECT_EQ(events[1].at("candidate_bytes"), 300);
  EXPECT_EQ(events[1].at("dry_run"), true);

  // Nothing found: sampleKeys is an empty array, never null.
  f.maintenance->gc = [](bool dry_run) -> Result<release::GCResult> {
    release::GCResult nothing;
    nothing.DryRun = dry_run;
    return nothing;
  };
  Response none = f.Do({.method = "POST", .path = kGC, .body = R"({"dryRun":false})", .bearer = kAdminSecret});
  EXPECT_THAT(none.body, HasSubstr(R"("dryRun":false,"sampleKeys":[])"));
}

TEST(GCEndpointTest, Failures) {
  Fixture f;
  f.maintenance->gc = [](bool) -> Result<release::GCResult> {
    return Fail(Error("remove /srv/assets/aa/x.png: permission denied"));
  };
  Response failed = f.Do({.method = "POST", .path = kGC, .body = R"({"dryRun":false})", .bearer = kAdminSecret});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Msg(), "garbage collection failed");
  EXPECT_FALSE(failed.Data().contains("details"));
  auto events = f.log.Events("maintenance operation failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("level"), "ERROR");
  // Unlike a succeeded event, this one has no result or counts, since a failed call returns no
  // GCResult. The dry_run flag stays, so the log still tells whether a deleting run failed.
  EXPECT_THAT(AttrNames(events[0]),
              ElementsAre("request_id", "phase", "dry_run", "token_id", "token_name", "token_permission"));
  EXPECT_EQ(events[0].at("dry_run"), false);
  EXPECT_THAT(f.log.Text() + failed.body, Not(HasSubstr("permission denied")));

  Fixture absent;
  // Token and body are valid, so the absent service is the only cause left for the 500, and its
  // message differs from that of a failed run.
  absent.no_maintenance = true;
  Response unavailable =
      absent.Do({.method = "POST", .path = kGC, .body = R"({"dryRun":true})", .bearer = kAdminSecret});
  EXPECT_EQ(unavailable.status, 500);
  EXPECT_EQ(unavailable.Msg(), "maintenance service unavailable");
}

}  // namespace
}  // namespace vira::api::testing
