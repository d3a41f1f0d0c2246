// The front door: routing before and after authentication, bearer forms,
// envelopes, request IDs, HEAD answers, failure recovery and the access log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <stdexcept>

#include "api/internal/envelope.h"
#include "api/internal/recorder.h"
#include "api_test_util.h"

namespace vira::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Valid in form but unknown to the fakes, so a well-routed request ends in "release not found",
// which differs from the router's "resource not found".
const std::string kReleaseID = "20260112T100213Z-3fa9c1";
// The same idea for tokens. The table also sends this ID with capital hex digits, which no longer
// matches the route.
const std::string kTokenID = "tok_0123456789abcdef0123456789abcdef";
const std::string kAssetHash = std::string(64, 'a');

// The message tells who refused a request: "resource not found" comes from the router, "release
// not found" or "token not found" from a service that was reached.
TEST(FrontDoorTest, RoutingAndPermissionTable) {
  struct Case {
    std::string method, path, bearer;
    int status;
    int code;
    std::string msg;  // "" for success
  };
  const std::string none;
  // The rows pin an order. Under /api/v1 the token is checked first, so an unknown path gives 401
  // without one and 404 with one. Then comes the method and path: a deploy token gets 404 for GET
  // on maintenance/gc but 403 for POST. An ID that cannot be valid, such as month 13 in 20261312,
  // fails at routing.
  const Case cases[] = {
      // Outside /api/v1: no token asked for.
      {"GET", "/healthz", none, 200, 0, ""},
      {"HEAD", "/healthz", none, 404, 40400, "resource not found"},
      {"POST", "/healthz", none, 404, 40400, "resource not found"},
      {"GET", "/healthz/", none, 404, 40400, "resource not found"},
      {"GET", "/api", none, 404, 40400, "resource not found"},
      {"GET", "/api/v1x", none, 404, 40400, "resource not found"},
      {"GET", "/", kAdminSecret, 404, 40400, "resource not found"},
      // The whole tree is authenticated before any routing.
      {"GET", "/api/v1", none, 401, 40100, "authentication required"},
      {"GET", "/api/v1", kAdminSecret, 404, 40400, "resource not found"},
      {"GET", "/api/v1/nothing", none, 401, 40100, "authentication required"},
      {"GET", "/api/v1/nothing", kDeploySecret, 404, 40400, "resource not found"},
      {"GET", "/api/v1/releases", kRevokedSecret, 401, 40100, "authentication required"},
      // Releases.
      {"GET", "/api/v1/releases", kDeploySecret, 200, 0, ""},
      {"PUT", "/api/v1/releases", kAdminSecret, 404, 40400, "resource not found"},
      {"GET", "/api/v1/releases/", kAdminSecret, 404, 40400, "resource not found"},
      {"POST", "/api/v1/releases/" + kReleaseID + "/activate", kDeploySecret, 403, 40300, "admin permission required"},
      {"POST", "/api/v1/releases/" + kReleaseID + "/activate", kAdminSecret, 404, 40400, "release not found"},
      {"GET", "/api/v1/releases/" + kReleaseID + "/activate", kDeploySecret, 404, 40400, "resource not found"},
      {"POST", "/api/v1/releases/" + kReleaseID + "/activate/", kAdminSecret, 404, 40400, "resource not found"},
      {"POST", "/api/v1/releases/a/b/activate", kAdminSecret, 404, 40400, "resource not found"},
      {"POST", "/api/v1/releases/activate", kAdminSecret, 404, 40400, "resource not found"},
      {"POST", "/api/v1/releases/20261312T100213Z-3fa9c1/activate", kAdminSecret, 404, 40400, "resource not found"},
      // Tokens.
      {"GET", "/api/v1/tokens", kDeploySecret, 403, 40300, "admin permission required"},
      {"GET", "/api/v1/tokens", kAdminSecret, 200, 0, ""},
      {"POST", "/api/v1/tokens", kDeploySecret, 404, 40400, "resource not found"},
      {"GET", "/api/v1/tokens/" + kTokenID + "/secret", kDeploySecret, 403, 40300, "admin permission required"},
      {"GET", "/api/v1/tokens/" + kTokenID + "/secret", kAdminSecret, 404, 40400, "token not found"},
      {"POST", "/api/v1/tokens/" + kTokenID + "/secret", kDeploySecret, 404, 40400, "resource not found"},
      {"GET", "/api/v1/tokens/tok_0123456789ABCDEF0123456789abcdef/secret", kAdminSecret, 404, 40400,
       "resource not found"},
      {"GET", "/api/v1/tokens/" + kTokenID, kAdminSecret, 404, 40400, "resource not found"},
      {"GET", "/api/v1/tokens/" + kTokenID + "/secret/", kAdminSecret, 404, 40400, "resource not found"},
      // Assets and maintenance: method first, then permission.
      {"GET", "/api/v1/assets/" + kAssetHash + ".png", kAdminSecret, 404, 40400, "resource not found"},
      {"POST", "/api/v1/assets/" + kAssetHash + ".png", kAdminSecret, 404, 40400, "resource not found"},
      {"GET", "/api/v1/assets/" + kAssetHash + ".png/repair", kAdminSecret, 404, 40400, "resource not found"},
      {"HEAD", "/api/v1/assets/" + kAssetHash + ".png/repair", kAdminSecret, 404, 40400, "resource not found"},
      {"PUT", "/api/v1/assets/" + kAssetHash + ".png/repair", kDeploySecret, 403, 40300, "admin permission required"},
      {"GET", "/api/v1/maintenance/gc", kDeploySecret, 404, 40400, "resource not found"},
      {"GET", "/api/v1/maintenance/gc", kAdminSecret, 404, 40400, "resource not found"},
      {"POST", "/api/v1/maintenance/gc", kDeploySecret, 403, 40300, "admin permission required"},
      {"POST", "/api/v1/maintenance/gc/", kAdminSecret, 404, 40400, "resource not found"},
  };
  for (const Case& c : cases) {
    // Five characters of the secret are enough to tell the tokens apart in a failure message
    // without printing it whole.
    SCOPED_TRACE(c.method + " " + c.path + (c.bearer.empty() ? " (no token)" : " " + c.bearer.substr(0, 5)));
    Fixture f;
    Response resp = f.Do({.method = c.method, .path = c.path, .bearer = c.bearer});
    EXPECT_EQ(resp.status, c.status);
    if (c.method == "HEAD") {
      EXPECT_EQ(resp.body, "");
      continue;
    }
    EXPECT_EQ(resp.Code(), c.code);
    EXPECT_EQ(resp.Msg(), c.msg);
    // A 401 must name the accepted scheme. Get returns "" for an absent header, so the other rows
    // check that none is sent.
    EXPECT_EQ(resp.headers.Get("WWW-Authenticate"), c.status == 401 ? "Bearer" : "");
    if (c.path == "/healthz" || !c.path.starts_with("/api/v1")) {
      // Outside the API tree the token store is not consulted, even if the client sends a token,
      // as the row for "/" does.
      EXPECT_EQ(f.tokens->authenticate_calls, 0);
    }
  }
}

// Malformed headers are refused by form alone, which spares the store a lookup and gives the
// client the same answer as an unknown token.
TEST(FrontDoorTest, MalformedBearerHeadersNeverReachTheStore) {
  struct Case {
    std::string name;
    // Each string becomes a header field of its own, so two values mean two Authorization fields.
    // Those are refused even though both hold the same valid secret.
    std::vector<std::string> values;
  };
  // The scheme is matched exactly, with one space and correct case. A secret is "vir_" and 43 more
  // characters: substr(1) makes it one too short, and 42 letters plus "=" keep the length but
  // leave the alphabet.
  const Case cases[] = {
      {"no header", {}},
      {"lower-case scheme", {"bearer " + kAdminSecret}},
      {"upper-case scheme", {"BEARER " + kAdminSecret}},
      {"two spaces", {"Bearer  " + kAdminSecret}},
      {"tab", {"Bearer\t" + kAdminSecret}},
      {"trailing space", {"Bearer " + kAdminSecret + " "}},
      {"two fields", {"Bearer " + kAdminSecret, "Bearer " + kAdminSecret}},
      {"wrong prefix", {"Bearer xyz_" + std::string(43, 'A')}},
      {"secret too short", {"Bearer " + kAdminSecret.substr(1)}},
      {"character outside the alphabet", {"Bearer vir_" + std::string(42, 'A') + "="}},
      {"other scheme", {"Basic " + kAdminSecret}},
      {"empty", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The bearer shortcut is left unset, so the raw header values reach the handler just as the
    // row spells them.
    TestRequest req{.method = "GET", .path = "/api/v1/releases"};
    for (const auto& v : c.values) req.headers.emplace_back("Authorization", v);
    Response resp = f.Do(req);
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.Code(), 40100);
    EXPECT_EQ(resp.Msg(), "authentication required");
    EXPECT_EQ(resp.headers.Get("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(f.tokens->authenticate_calls, 0);
  }
  // The control: the same request well formed passes.
  Fixture f;
  // The header name is in lower case on purpose: field names ignore case in HTTP, unlike the
  // scheme in the rows above.
  TestRequest req{
      .method = "GET", .path = "/api/v1/releases", .headers = {{"authorization", "Bearer " + kAdminSecret}}};
  EXPECT_EQ(f.Do(req).status, 200);
  EXPECT_EQ(f.tokens->authenticate_calls, 1);
}

// A token the store rejects is the client's problem and gives 401 without an ERROR event. A store
// that fails or is absent is the server's problem and gives 500 with one.
TEST(FrontDoorTest, TokenStoreOutcomes) {
  struct Case {
    std::string name;
    std::optional<Error> error;
    bool no_store;
    int status;
    std::string msg;
    std::string event;  // logged ERROR event, "" for none
  };
  // The text contains a path and a database detail, neither of which may reach the log or the
  // client.
  const Error internal("query tokens: disk I/O error at /secret/path");
  const Case cases[] = {
      {"invalid or revoked, wrapped", Errorf("authenticate: {}", token::ErrTokenInvalidOrRevoked), false, 401,
       "authentication required", ""},
      {"invalid secret, wrapped", Errorf("authenticate: {}", token::ErrInvalidTokenSecret), false, 401,
       "authentication required", ""},
      {"store failure", internal, false, 500, "authentication failed", "token authentication failed"},
      {"no store", std::nullopt, true, 500, "authentication unavailable", "token store is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // An empty optional leaves the fake answering normally, so in the last row the absent store is
    // what fails.
    f.tokens->authenticate_error = c.error;
    f.no_tokens = c.no_store;
    Response resp = f.Do({.method = "GET", .path = "/api/v1/releases", .bearer = kAdminSecret});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Code(), c.status * 100);
    EXPECT_EQ(resp.Msg(), c.msg);
    // A challenge on a 500 would tell the client to send other credentials, which could not help.
    EXPECT_EQ(resp.headers.Has("WWW-Authenticate"), c.status == 401);
    EXPECT_THAT(f.log.Text(), Not(HasSubstr("disk I/O")));
    EXPECT_THAT(resp.body, Not(HasSubstr("disk I/O")));
    if (c.event.empty()) continue;
    auto events = f.log.Events(c.event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("level"), "ERROR");
    // The ID in the event equals the one in the answer, so a client's report can be matched to the
    // log.
    EXPECT_EQ(events[0].at("request_id"), resp.Data().at("requestId"));
    if (!c.no_store) {
      // A failing store gets a reason attribute. An absent one does not, because the message
      // already says it.
      EXPECT_THAT(AttrNames(events[0]), ElementsAre("request_id", "reason"));
      EXPECT_EQ(events[0].at("reason"), "token_store_error");
    } else {
      EXPECT_THAT(AttrNames(events[0]), ElementsAre("request_id"));
    }
  }
}

// Compares whole bodies, so member order, spacing and the closing newline are fixed as part of the
// interface.
TEST(FrontDoorTest, EnvelopeBytesAndHeaders) {
  Fixture f;
  Response err = f.Do({.method = "GET", .path = "/nowhere"});
  std::string id = err.headers.Get("X-Request-ID");
  // The body must repeat the ID from the header. Error answers carry it in "data", while the
  // success below carries just its result.
  EXPECT_EQ(err.body, R"({"code":40400,"msg":"resource not found","data":{"requestId":")" + id + "\"}}\n");
  EXPECT_EQ(err.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(err.write_header_calls, 1);

  Response ok = f.Do({.method = "GET", .path = "/healthz"});
  EXPECT_EQ(ok.body, "{\"code\":0,\"msg\":\"\",\"data\":{\"status\":\"ok\"}}\n");
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(FrontDoorTest, HealthCheck) {
  Fixture f;
  // Holds the address merely to show that the hook ran. The context may be gone once Do returns,
  // so it must not be dereferenced afterwards.
  const Context* seen = nullptr;
  f.options.HealthCheck = [&](const Context& ctx) -> Result<void> {
    seen = &ctx;
    return Fail(Error("ping: database is locked"));
  };
  Response resp = f.Do({.method = "GET", .path = "/healthz"});
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.Code(), 50000);
  EXPECT_EQ(resp.Msg(), "health check failed");
  // The no-store header belongs to the healthy answer; the failure goes out as an ordinary error
  // envelope.
  EXPECT_FALSE(resp.headers.Has("Cache-Control"));
  auto events = f.log.Events("health check failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(AttrNames(events[0]), ElementsAre("request_id", "reason"));
  EXPECT_EQ(events[0].at("reason"), "database_unavailable");
  // The hook's error text stays out of the log, and the fixed reason database_unavailable stands
  // for it.
  EXPECT_THAT(f.log.Text(), Not(HasSubstr("locked")));

  // Changing the option on the same fixture takes effect with the next request, so recovery needs
  // no new setup.
  f.options.HealthCheck = [](const Context&) -> Result<void> { return Ok(); };
  EXPECT_EQ(f.Do({.method = "GET", .path = "/healthz"}).status, 200);
}

// GET has a route on this path and HEAD has none, so this is the router's 404.
TEST(FrontDoorTest, HeadErrorAnswersKeepHeadersWithoutBody) {
  Fixture f;
  Response resp = f.Do({.method = "HEAD", .path = "/api/v1/releases", .bearer = kAdminSecret});
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(resp.headers.Get("X-Request-ID").size(), 32u);
  // The recorder still knows the code for the access log.
  auto completed = f.log.Events("request completed");
  // The body was dropped, yet the envelope's code must have been noted before that, or the access
  // log would have nothing to record.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].at("code"), 40400);
}

// IDs are made by the server for each request. The client sends its own here, and it must not
// appear in the header, the body or the log.
TEST(FrontDoorTest, RequestIDs) {
  Fixture f;
  TestRequest req{.method = "GET", .path = "/nowhere", .headers = {{"X-Request-ID", "client-chosen"}}};
  Response a = f.Do(req);
  Response b = f.Do(req);
  const std::regex hex32("[0-9a-f]{32}");
  std::string id_a = a.headers.Get("X-Request-ID"), id_b = b.headers.Get("X-Request-ID");
  EXPECT_TRUE(std::regex_match(id_a, hex32)) << id_a;
  EXPECT_TRUE(std::regex_match(id_b, hex32)) << id_b;
  EXPECT_NE(id_a, id_b);
  // The header must be set and not added, or an answer could carry two IDs.
  EXPECT_EQ(a.headers.Count("X-Request-ID"), 1u);
  EXPECT_EQ(S(a.Data().at("requestId")), id_a);
  EXPECT_THAT(a.body + f.log.Text(), Not(HasSubstr("client-chosen")));

  // Without the random source: time and a process-wide counter, in hex.
  f.options.Random = [](std::span<unsigned char>) -> Result<void> { return Fail(Error("no entropy")); };
  std::string first = f.Do(req).headers.Get("X-Request-ID");
  std::string second = f.Do(req).headers.Get("X-Request-ID");
  std::smatch m1, m2;
  // Two hex numbers joined by a hyphen, neither with a leading zero. The second group is the
  // counter.
  const std::regex fallback("([1-9a-f][0-9a-f]*)-([1-9a-f][0-9a-f]*)");
  ASSERT_TRUE(std::regex_match(first, m1, fallback)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, fallback)) << second;
  // Compared as numbers because text would mislead: after "f" comes "10". No other request runs in
  // between, so the step is exactly 1.
  EXPECT_EQ(std::stoull(m2[2].str(), nullptr, 16), std::stoull(m1[2].str(), nullptr, 16) + 1);
}

// A throwing service must not take the server down. While no status has been sent, the client
// still gets a complete 500 envelope, and the access event is still written.
TEST(FrontDoorTest, FailureRecoveryBeforeTheStatusWasSent) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    // The type is logged in readable form, even for a thrown int that has no base class to catch
    // it by.
    std::string panic_type;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("secret detail"); }, "std::runtime_error"},
      {"not an exception class", [] { throw 42; }, "int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.releases->list = [&]() -> Result<release::ListResult> {
      c.thrower();
      // Not reached, since the thrower throws, but the lambda needs a value to return.
      return release::ListResult{};
    };
    Response resp = f.Do({.method = "GET", .path = "/api/v1/releases", .bearer = kDeploySecret});
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.Code(), 50000);
    EXPECT_EQ(resp.Msg(), "internal server error");
    std::string id = resp.headers.Get("X-Request-ID");
    EXPECT_EQ(S(resp.Data().at("requestId")), id);

    auto panicked = f.log.Events("request panicked");
    ASSERT_EQ(panicked.size(), 1u);
    EXPECT_EQ(panicked[0].at("level"), "ERROR");
    EXPECT_THAT(AttrNames(panicked[0]), ElementsAre("request_id", "panic_type"));
    EXPECT_EQ(S(panicked[0].at("request_id")), id);
    EXPECT_EQ(S(panicked[0].at("panic_type")), c.panic_type);
    auto completed = f.log.Events("request completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].at("status"), 500);
    EXPECT_EQ(completed[0].at("code"), 50000);
    EXPECT_EQ(completed[0].at("level"), "ERROR");
    // The type is logged but the exception's message is not, because it may hold private details.
    EXPECT_THAT(f.log.Text(), Not(HasSubstr("secret detail")));
  }
}

// Once the status is out it cannot be taken back, so recovery can do no more than log. Sending an
// error envelope now would corrupt an answer already begun.
TEST(FrontDoorTest, FailureRecoveryAfterTheStatusWasSent) {
  Fixture f;
  // The handler is driven directly, because the test needs its own writer that throws.
  auto handler = f.Build();
  http::Request r;
  r.method = "GET";
  r.path = r.target = "/healthz";
  RecordingWriter w;
  w.throw_on_write = true;  // fails inside the body write, after the status went out
  handler->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.write_header_calls, 1);  // no second status, no error envelope
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(f.log.Events("request panicked").size(), 1u);
  auto completed = f.log.Events("request completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].at("status"), 200);
  // The access event reports what the client was sent, a 200, and takes its level from that. The
  // failure shows in the separate panic event.
  EXPECT_EQ(completed[0].at("level"), "INFO");
}

// The level follows the status: 2xx is INFO, 4xx is WARN and 500 is ERROR.
TEST(FrontDoorTest, AccessLogLevelsAndAttributes) {
  struct Case {
    std::string method, path, bearer;
    int status;
    std::string level;
  };
  const Case cases[] = {
      {"GET", "/healthz", "", 200, "INFO"},
      {"GET", "/nowhere", "", 404, "WARN"},
      {"GET", "/api/v1/releases", "", 401, "WARN"},
      {"GET", "/api/v1/releases", kDeploySecret, 200, "INFO"},
      {"GET", "/api/v1/tokens", kDeploySecret, 403, "WARN"},
      {"POST", "/api/v1/releases", kDeploySecret, 201, "INFO"},
      {"POST", "/api/v1/maintenance/gc", kAdminSecret, 500, "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Fixture f;
    // Gives the upload a success, so the 201 row tests the log and not how a release is parsed.
    f.releases->publish = [](release::PublishRequest&, const token::Token&) -> Result<release::PublishResult> {
      return release::PublishResult{};
    };
    // The absent service is what makes the gc row end in 500; the other rows do not use it.
    f.no_maintenance = true;
    Response resp = f.Do({.method = c.method, .path = c.path, .body = "{}", .bearer = c.bearer});
    ASSERT_EQ(resp.status, c.status);
    auto events = f.log.Events("request completed");
    ASSERT_EQ(events.size(), 1u);
    const json::object& e = events[0];
    EXPECT_EQ(S(e.at("level")), c.level);
    EXPECT_EQ(S(e.at("request_id")), resp.headers.Get("X-Request-ID"));
    EXPECT_EQ(S(e.at("method")), c.method);
    EXPECT_EQ(S(e.at("path")), c.path);
    EXPECT_EQ(I(e.at("status")), c.status);
    // An error code is the status times 100, so 404 gives 40400; successes have code 0.
    EXPECT_EQ(I(e.at("code")), c.status >= 400 ? c.status * 100 : 0);
    // The duration is a whole number of milliseconds, and a fast request may well take 0.
    EXPECT_GE(e.at("duration_ms").as_int64(), 0);
    // Token attributes only once authentication succeeded.
    if (c.bearer.empty()) {
      EXPECT_THAT(AttrNames(e), ElementsAre("request_id", "method", "path", "status", "code", "duration_ms"));
    } else {
      // The 403 row also lands here: the token was known, just not permitted, so the event names
      // it.
      const token::Token& t = c.bearer == kAdminSecret ? kAdminToken : kDeployToken;
      EXPECT_THAT(AttrNames(e), ElementsAre("request_id", "method", "path", "status", "code", "duration_ms", "token_id",
                                            "token_name", "token_permission"));
      EXPECT_EQ(S(e.at("token_id")), t.ID);
      EXPECT_EQ(S(e.at("token_name")), t.Name);
      EXPECT_EQ(S(e.at("token_permission")), t.Permission.text());
    }
  }
}

TEST(EnvelopeTest, EncodingRules) {
  // Maps are written in ascending key order, whatever order they were built in.
  auto data = SortedObject({{"zeta", 1}, {"alpha", json::array{"x"}}, {"mid", nullptr}});
  // "zeta" was inserted first and comes out last. The fixed order is what lets other tests compare
  // whole bodies.
  EXPECT_EQ(*EncodeJSON(data), R"({"alpha":["x"],"mid":null,"zeta":1})");
  // Invalid UTF-8 never reaches a client as such.
  EXPECT_EQ(*EncodeJSON(json::value("a\xff"
                                    "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");

  // A value JSON cannot carry: the fixed fallback with status 500.
  RecordingWriter w;
  // JSON has no NaN, so encoding fails. The requested 200 turns into 500, which works because the
  // value is encoded before the status is sent.
  WriteSuccess(w, 200, SortedObject({{"ratio", std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, std::string(kFallbackBody) + "\n");
  EXPECT_EQ(w.sent_headers.Get("Content-Type"), "application/json; charset=utf-8");

  // A status already sent wins over the envelope's.
  RecordingWriter sent;
  // With 202 already out, WriteError must neither send a second status nor hold back its body.
  sent.WriteHeader(202);
  WriteError(sent, 500, 50000, "internal server error", "rid");
  EXPECT_EQ(sent.status, 202);
  EXPECT_EQ(sent.body, R"({"code":50000,"msg":"internal server error","data":{"requestId":"rid"}})"
                       "\n");
}

// The recorder sits between a handler and the real writer. What it remembers must agree with what
// was sent, since the access log relies on it.
TEST(RecorderTest, FirstStatusWinsAndHeadBodiesAreDropped) {
  struct Case {
    std::string name;
    bool head;
    // An empty list means that the body write has to send the status itself, which is then 200.
    std::vector<int> statuses;  // WriteHeader calls before the body
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"implicit 200", false, {}, 200, "body"},
      {"first status wins", false, {201, 500}, 201, "body"},
      {"HEAD keeps the status", true, {404}, 404, ""},
      {"HEAD implicit 200", true, {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    internal::responseRecorder rec(w, c.head);
    for (int s : c.statuses) rec.WriteHeader(s);
    // For HEAD the write still reports success although the bytes are dropped, so handlers need no
    // special case for it.
    EXPECT_TRUE(rec.Write("body"));
    EXPECT_TRUE(rec.wroteHead);
    EXPECT_EQ(rec.status, c.want_status);
    EXPECT_EQ(w.status, c.want_status);
    // Exactly one status goes out in each row: for {201, 500} the second is swallowed, and for an
    // empty list the write supplies it.
    EXPECT_EQ(w.write_header_calls, 1);
    EXPECT_EQ(w.body, c.want_body);
  }
}

}  // namespace
}  // namespace vira::api::testing
