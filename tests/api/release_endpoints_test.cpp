// Release endpoints and the answers to every kind of release error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_util.h"
#include "release/documents.h"
#include "release/errors.h"

namespace vira::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the one sample release that the tests vary by id, and by Preview where needed. Several
// tests match its values as literal JSON, so a change here must be repeated in those strings.
// Dirty state is left unset and shows up as false and null in the view.
release::Release MakeRelease(std::string id) {
  release::Release r;
  r.ID = std::move(id);
  // The extra 750 ms must vanish from the answer: the view gives 10:02:13Z, so the time is cut to
  // whole seconds, where rounding would give 10:02:14Z.
  r.CreatedAt = *ParseRFC3339UTC("2026-01-12T10:02:13Z") + std::chrono::milliseconds(750);
  r.BlogCommit = "b1";
  r.ThemeCommits = {{"zen", "z1"}, {"alpha", "a1"}};
  r.RAZVersion = "1.2.3";
  r.VIRAVersion = "0.2.0";
  r.TokenName = "ci";
  r.BuildDurationMS = 1500;
  r.ManifestSHA256 = std::string(64, 'm');
  r.ManifestSize = 10;
  r.ArchiveSHA256 = std::string(64, 'c');
  r.ArchiveSize = 20;
  return r;
}

// MakeRelease gives both the same CreatedAt, so only the id tells two sample releases apart in a
// list.
const std::string kID1 = "20260112T100213Z-3fa9c1";
const std::string kID2 = "20260113T090000Z-00aa11";

TEST(ReleaseEndpointsTest, PublishHandsOverTheRequestAndAnswersTheView) {
  struct Case {
    std::string name;
    bool chunked;
    // The body "multipart" is 9 bytes long; -1 stands for a length the client did not declare.
    int64_t want_length;
  };
  for (const Case& c : {Case{"declared length", false, 9}, Case{"chunked", true, -1}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string seen_type, seen_body, seen_token;
    // Zero is neither expected length, so a publish hook that is never called fails the checks
    // below.
    int64_t seen_length = 0;
    f.releases->publish = [&](release::PublishRequest& req, const token::Token& t) -> Result<release::PublishResult> {
      seen_type = req.ContentType();
      seen_length = req.ContentLength();
      // A failed read turns into "?", which then shows up as a body mismatch instead of ending the
      // test inside the hook.
      seen_body = ReadAll(req.Body()).value_or("?");
      seen_token = t.ID;
      // The second value says whether the current release changed. It comes back as changed in the
      // succeeded event.
      return release::PublishResult{MakeRelease(kID1), true};
    };
    Response resp = f.Do({.method = "POST",
                          .path = "/api/v1/releases",
                          .headers = {{"Content-Type", "multipart/form-data; boundary=x"}},
                          .body = "multipart",
                          .chunked = c.chunked,
                          .bearer = kDeploySecret});
    EXPECT_EQ(seen_type, "multipart/form-data; boundary=x");
    EXPECT_EQ(seen_length, c.want_length);
    EXPECT_EQ(seen_body, "multipart");
    EXPECT_EQ(seen_token, kDeployToken.ID);
    ASSERT_EQ(resp.status, 201);
    // The view keeps its field order; its theme map is sorted; isCurrent true.
    EXPECT_THAT(resp.body, HasSubstr(R"({"code":0,"msg":"","data":{"release":{"id":"20260112T100213Z-3fa9c1",)"
                                     R"("createdAt":"2026-01-12T10:02:13Z","blogCommit":"b1",)"
                                     R"("themeCommits":{"alpha":"a1","zen":"z1"},"razVersion":"1.2.3",)"
                                     R"("viraVersion":"0.2.0","tokenName":"ci","buildDurationMs":1500,"dirty":false,)"
                                     R"("dirtySources":null,"manifestSha256":")"));
    // The three braces close the release, data and the envelope. They also prove that an ordinary
    // release has no preview member after isCurrent.
    EXPECT_THAT(resp.body, HasSubstr(R"("archiveSize":20,"isCurrent":true}}})"));

    auto events = f.log.Events("release operation");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(AttrNames(events[0]), ElementsAre("request_id", "phase", "result", "release_id", "changed", "token_id",
                                                  "token_name", "token_permission"));
    EXPECT_EQ(events[0].at("result"), "started");
    // The id exists only once publish has returned, so the started event carries an empty one and
    // changed is false.
    EXPECT_EQ(events[0].at("release_id"), "");
    EXPECT_EQ(events[0].at("changed"), false);
    EXPECT_EQ(events[1].at("result"), "succeeded");
    EXPECT_EQ(S(events[1].at("release_id")), kID1);
    EXPECT_EQ(events[1].at("changed"), true);
    EXPECT_EQ(events[1].at("token_name"), "ci");
  }
}

TEST(ReleaseEndpointsTest, ReleaseErrorTable) {
  struct Case {
    std::string name;
    Error err;
    int status;
    int code;
    std::string msg;
    std::string reason;
    std::string details;  // JSON of data.details, "" for none
    std::string release_id;
  };
  // The added prefix makes the handler find the kind inside a wrapped error. It also keeps the
  // last text check meaningful: the inner texts of the invalid assets and auto activation cases
  // equal the public message, so unwrapped they would rightly appear in the answer.
  auto wrap = [](Error e) { return Errorf("publish release: {}", e); };
  release::AssetValidationError invalid{
      2,
      {{"ab/" + std::string(64, 'a') + ".png", "missing"}, {"cd/" + std::string(64, 'c') + ".css", "hash_mismatch"}}};
  // Codes are the status times 100, as in 413 and 41300, except for invalid assets, where 409 goes
  // with 40901. A malformed id answers just like an unknown one. Auto activation is the one case
  // with a release id, in both details and log, because the release was saved even though the
  // request failed. An error of no known kind falls through to 500 and a fixed message.
  const Case cases[] = {
      {"limit", wrap(release::NewLimitError("unpacked size")), 413, 41300, "release upload exceeds configured limits",
       "limit", "", ""},
      {"media type", wrap(release::NewMediaTypeError("archive")), 415, 41500, "unsupported release part media type",
       "media_type", "", ""},
      {"upload", wrap(release::NewUploadError("missing archive part")), 400, 40000, "invalid release upload", "upload",
       "", ""},
      {"validation", wrap(release::NewValidationError("blogCommit", "is required")), 422, 42200, "invalid release data",
       "validation", "", ""},
      {"archive", wrap(release::NewArchiveError("path escapes root")), 422, 42200, "invalid release archive", "archive",
       "", ""},
      {"invalid assets", wrap(Error::Kind(invalid, "release references missing or invalid assets")), 409, 40901,
       "release references missing or invalid assets", "invalid_assets",
       R"({"invalidAssetCount":2,"invalidAssets":[{"key":"ab/)" + std::string(64, 'a') +
           R"(.png","reason":"missing"},{"key":"cd/)" + std::string(64, 'c') + R"(.css","reason":"hash_mismatch"}]})",
       ""},
      {"auto activation",
       wrap(Error::Kind(release::ActivationError{kID1}, "release was saved but automatic activation failed")), 500,
       50000, "release was saved but automatic activation failed", "auto_activation",
       R"({"releaseId":")" + kID1 + R"("})", kID1},
      {"not found", wrap(release::ErrReleaseNotFound), 404, 40400, "release not found", "not_found", "", ""},
      {"invalid id", wrap(release::ErrInvalidReleaseID), 404, 40400, "release not found", "not_found", "", ""},
      {"anything else", Error("rename /data/releases/.stage-x: no space left"), 500, 50000, "release operation failed",
       "internal", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.releases->publish = [&](release::PublishRequest&, const token::Token&) -> Result<release::PublishResult> {
      return Fail(c.err);
    };
    // No body or content type is needed, as the hook fails without looking at the request.
    Response resp = f.Do({.method = "POST", .path = "/api/v1/releases", .bearer = kDeploySecret});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Code(), c.code);
    EXPECT_EQ(resp.Msg(), c.msg);
    json::object data = resp.Data();
    EXPECT_EQ(S(data.at("requestId")), resp.headers.Get("X-Request-ID"));
    // With nothing to add, the details member must be absent altogether, not null or empty.
    if (c.details.empty()) {
      EXPECT_FALSE(data.contains("details"));
    } else {
      EXPECT_THAT(resp.body, HasSubstr(R"("data":{"details":)" + c.details + R"(,"requestId":)"));
    }
    // The error's own text reaches neither the client nor the log.
    EXPECT_THAT(resp.body + f.log.Text(), Not(HasSubstr(c.err.message())));

    auto failed = f.log.Events("release operation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("level"), "ERROR");
    EXPECT_THAT(AttrNames(failed[0]), ElementsAre("request_id", "phase", "reason", "release_id", "token_id",
                                                  "token_name", "token_permission"));
    EXPECT_EQ(failed[0].at("phase"), "publish");
    EXPECT_EQ(S(failed[0].at("reason")), c.reason);
    EXPECT_EQ(S(failed[0].at("release_id")), c.release_id);
    EXPECT_EQ(S(failed[0].at("token_id")), kDeployToken.ID);
  }
}

TEST(ReleaseEndpointsTest, List) {
  Fixture f;
  Response empty = f.Do({.method = "GET", .path = "/api/v1/releases", .bearer = kDeploySecret});
  EXPECT_EQ(empty.status, 200);
  // With no hook set, the fake lists nothing. No current release is null, while no releases is an
  // empty array.
  EXPECT_EQ(empty.body, "{\"code\":0,\"msg\":\"\",\"data\":{\"currentReleaseId\":null,\"releases\":[]}}\n");

  f.releases->list = [] {
    // The current id travels beside the rows, not in them. The handler sets isCurrent by comparing
    // each row's id with it and keeps the order of the rows.
    return Result<release::ListResult>(
        release::ListResult{kID1, std::make_shared<const std::vector<release::Release>>(
                                      std::vector<release::Release>{MakeRelease(kID2), MakeRelease(kID1)})});
  };
  Response two = f.Do({.method = "GET", .path = "/api/v1/releases", .bearer = kDeploySecret});
  json::object data = two.Data();
  EXPECT_EQ(S(data.at("currentReleaseId")), kID1);
  const json::array& releases = data.at("releases").as_array();
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(S(releases[0].at("id")), kID2);
  EXPECT_EQ(releases[0].at("isCurrent"), false);
  EXPECT_EQ(S(releases[1].at("id")), kID1);
  EXPECT_EQ(releases[1].at("isCurrent"), true);
  // A list writes no release events of its own.
  EXPECT_TRUE(f.log.Events("release operation").empty());

  // Its failure event carries no token.
  f.releases->list = [] { return Result<release::ListResult>(Fail(Error("query: broken"))); };
  Response failed = f.Do({.method = "GET", .path = "/api/v1/releases", .bearer = kDeploySecret});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Msg(), "release operation failed");
  auto events = f.log.Events("release operation failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("phase"), "list");
  // The token attributes are still present, only empty, so list failures have the same keys as
  // publish failures.
  EXPECT_EQ(events[0].at("token_id"), "");
  EXPECT_EQ(events[0].at("token_name"), "");
  EXPECT_EQ(events[0].at("token_permission"), "");
}

// The answer is kept for the same shared rows and current release only.
TEST(ReleaseEndpointsTest, ListAnswersFollowTheRowsAndTheCurrentRelease) {
  Fixture f;
  using Rows = std::vector<release::Release>;
  // The pointer is shared between requests, so repeated lists hand the handler the very same rows
  // and not an equal copy.
  auto both = std::make_shared<const Rows>(Rows{MakeRelease(kID2), MakeRelease(kID1)});
  release::ListResult listed{kID1, both};
  // The hook reads listed by reference, so each later change to it takes effect at the next
  // request.
  f.releases->list = [&] { return Result<release::ListResult>(listed); };
  // Flattens an answer to the current id followed by the row ids in order, with a star on the
  // current one. Current id1 over the rows id2, id1 gives {id1, id2, id1*}.
  auto current_and_ids = [&] {
    json::object data = f.Do({.method = "GET", .path = "/api/v1/releases", .bearer = kDeploySecret}).Data();
    std::vector<std::string> seen{S(data.at("currentReleaseId"))};
    for (const json::value& r : data.at("releases").as_array())
      seen.push_back(S(r.at("id")) + (r.at("isCurrent").as_bool() ? "*" : ""));
    return seen;
  };
  const std::string &id1 = kID1, &id2 = kID2;
  EXPECT_EQ(current_and_ids(), (std::vector<std::string>{id1, id2, id1 + "*"}));
  // Nothing changed, so this may come from the kept answer and must read the same.
  EXPECT_EQ(current_and_ids(), (std::vector<std::string>{id1, id2, id1 + "*"}));
  // An answer kept for the rows alone would still name id1 here, so the current id has to be part
  // of the match.
  listed.CurrentID = kID2;  // the same rows, another current release
  EXPECT_EQ(current_and_ids(), (std::vector<std::string>{id2, id2 + "*", id1}));
  // The current id stays and only the rows differ. The variable both still holds the old vector,
  // so the new one cannot land at the same address and pass for it.
  listed.Releases = std::make_shared<const Rows>(Rows{MakeRelease(kID2)});  // new rows
  EXPECT_EQ(current_and_ids(), (std::vector<std::string>{id2, id2 + "*"}));
}

TEST(ReleaseEndpointsTest, Activate) {
  Fixture f;
  std::string asked;
  f.releases->activate = [&](const std::string& id) -> Result<release::ActivateResult> {
    asked = id;
    // False means the release was current already. That is still a success: 200, isCurrent true
    // and a succeeded event with changed false.
    return release::ActivateResult{MakeRelease(id), false};
  };
  Response resp = f.Do({.method = "POST", .path = "/api/v1/releases/" + kID1 + "/activate", .bearer = kAdminSecret});
  EXPECT_EQ(asked, kID1);
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Data().at("release").at("isCurrent"), true);
  auto events = f.log.Events("release operation");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("phase"), "activate");
  // Unlike publish, activation knows the id from the path, so even the started event has it.
  EXPECT_EQ(S(events[0].at("release_id")), kID1);
  EXPECT_EQ(events[1].at("result"), "succeeded");
  EXPECT_EQ(events[1].at("changed"), false);
}

TEST(ReleaseEndpointsTest, PreviewPublishAndItsActivation) {
  Fixture f;
  f.releases->publish = [&](release::PublishRequest&, const token::Token&) -> Result<release::PublishResult> {
    release::Release r = MakeRelease(kID1);
    r.Preview = true;
    return release::PublishResult{r, false};
  };
  // A deploy token may publish a preview; the answer says it is one and not
  // current, and so do both log events.
  Response resp = f.Do({.method = "POST",
                        .path = "/api/v1/releases/preview",
                        .headers = {{"Content-Type", "multipart/form-data; boundary=x"}},
                        .body = "multipart",
                        .bearer = kDeploySecret});
  ASSERT_EQ(resp.status, 201) << resp.body;
  ASSERT_EQ(f.releases->publish_calls.size(), 1u);
  EXPECT_TRUE(f.releases->publish_calls[0].Preview);
  EXPECT_THAT(resp.body, HasSubstr(R"("archiveSize":20,"isCurrent":false,"preview":true}}})"));
  auto events = f.log.Events("release operation");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(AttrNames(events[1]), ElementsAre("request_id", "phase", "result", "release_id", "changed", "preview",
                                                "token_id", "token_name", "token_permission"));
  EXPECT_EQ(events[1].at("changed"), false);

  // The publish the protocol always had says nothing of previews.
  Response live = f.Do({.method = "POST",
                        .path = "/api/v1/releases",
                        .headers = {{"Content-Type", "multipart/form-data; boundary=x"}},
                        .body = "multipart",
                        .bearer = kDeploySecret});
  EXPECT_EQ(live.status, 201);
  ASSERT_EQ(f.releases->publish_calls.size(), 2u);
  // The hook still returns a preview release here, so this part checks only the flag on the
  // request, which comes from the path.
  EXPECT_FALSE(f.releases->publish_calls[1].Preview);

  // The admin token rules out a permission answer, so the 404 comes from the method or the
  // trailing slash.
  for (auto [method, path] : {std::pair{"GET", "/api/v1/releases/preview"}, {"POST", "/api/v1/releases/preview/"}}) {
    Response other = f.Do({.method = method, .path = path, .bearer = kAdminSecret});
    EXPECT_EQ(other.status, 404) << method << " " << path;
  }

  f.releases->activate = [&](const std::string& id) -> Result<release::ActivateResult> {
    release::Release r = MakeRelease(id);
    // Only kID1 counts as a preview, so the two activations below differ in nothing but that.
    r.Preview = id == kID1;
    return release::ActivateResult{r, true};
  };
  Response activated =
      f.Do({.method = "POST", .path = "/api/v1/releases/" + kID1 + "/activate", .bearer = kAdminSecret});
  ASSERT_EQ(activated.status, 200);
  // wasPreview stands beside the release in data, and the release itself no longer has a preview
  // member once it is current.
  EXPECT_THAT(activated.body, HasSubstr(R"("archiveSize":20,"isCurrent":true},"wasPreview":true})"));
  // Events pile up in the shared fixture, so the last one belongs to the latest request.
  EXPECT_EQ(f.log.Events("release operation").back().at("preview"), true);
  Response plain = f.Do({.method = "POST", .path = "/api/v1/releases/" + kID2 + "/activate", .bearer = kAdminSecret});
  EXPECT_THAT(plain.body, HasSubstr(R"("archiveSize":20,"isCurrent":true}})"));
  EXPECT_FALSE(f.log.Events("release operation").back().contains("preview"));
}

TEST(ReleaseEndpointsTest, AbsentReleaseService) {
  struct Case {
    std::string method, path, bearer;
    int status;
    std::string msg;
  };
  // The last case shows the order of the checks: a deploy token gets 403 for activation even with
  // no service behind it, so permission is decided first.
  const Case cases[] = {
      {"GET", "/api/v1/releases", kDeploySecret, 500, "release service unavailable"},
      {"POST", "/api/v1/releases", kDeploySecret, 500, "release service unavailable"},
      {"POST", "/api/v1/releases/" + kID1 + "/activate", kAdminSecret, 500, "release service unavailable"},
      {"POST", "/api/v1/releases/" + kID1 + "/activate", kDeploySecret, 403, "admin permission required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Fixture f;
    f.no_releases = true;
    Response resp = f.Do({.method = c.method, .path = c.path, .bearer = c.bearer});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Msg(), c.msg);
    // The service is checked before the started event is written, so these requests leave no
    // operation behind in the log.
    EXPECT_TRUE(f.log.Events("release operation").empty());
  }
}

TEST(ReleaseEndpointsTest, NewHandlerWithMaintenanceTakesTheFirstReleaseService) {
  LogCapture log;
  auto tokens = std::make_shared<FakeTokens>();
  auto first = std::make_shared<FakeReleases>();
  auto second = std::make_shared<FakeReleases>();
  // Its list fails, so the 200 below can only come from the first service.
  second->list = [] { return Result<release::ListResult>(Fail(Error("the second one"))); };
  auto assets = std::make_shared<FakeAssets>();
  assets->limit = 1234;

  auto handler = NewHandlerWithMaintenance(log.logger(), nullptr, tokens, assets, nullptr, {first, second});
  EXPECT_EQ(handler->options().AssetBytes, 1234);
  EXPECT_EQ(Serve(*handler, {.method = "GET", .path = "/api/v1/releases", .bearer = kDeploySecret}).status, 200);

  // With no logger, assets or release services given, the handler must still work: it supplies a
  // logger of its own, takes 0 as the asset limit and answers release requests with the
  // unavailable message.
  auto without = NewHandlerWithMaintenance(nullptr, nullptr, tokens, nullptr, nullptr);
  EXPECT_NE(without->options().Logger, nullptr);
  EXPECT_EQ(without->options().AssetBytes, 0);
  Response resp = Serve(*without, {.method = "GET", .path = "/api/v1/releases", .bearer = kDeploySecret});
  EXPECT_EQ(resp.Msg(), "release service unavailable");
}

}  // namespace
}  // namespace vira::api::testing
