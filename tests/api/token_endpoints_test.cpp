// Token endpoints and authentication over the real token store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_test_util.h"
#include "database/database.h"
#include "testing/temp_dir.h"
#include "token/store.h"

namespace vira::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const Context kBg = Context::Background();

// Runs the handler over a real token store in a temporary database. SetUp leaves three tokens
// behind: an active admin, an active deploy token and a revoked deploy token, and keeps each one's
// plaintext for the requests.
class TokenEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(kBg, tmp_ / "vira.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The clock is fixed, so creation and revocation carry the same known time and the list test
    // can compare timestamps as exact text.
    store_.emplace(*db_, token::Store::Options{.now = [] { return *ParseRFC3339UTC("2026-03-01T10:00:00Z"); },
                                               .secret_key_path = {}});
    admin_ = store_->Create(kBg, "root", token::kAdmin).value();
    deploy_ = store_->Create(kBg, "ci", token::kDeploy).value();
    revoked_ = store_->Create(kBg, "old", token::kDeploy).value();
    ASSERT_TRUE(store_->Revoke(kBg, "old"));
    // The handler is given the address of the store inside the optional, so the store must be
    // emplaced first and must not be replaced while the handler is in use.
    handler_ = NewHandlerWithMaintenance(log_.logger(), nullptr, &*store_, nullptr, nullptr, nullptr);
  }

  Response Get(const std::string& path, const std::string& secret) {
    return Serve(*handler_, {.method = "GET", .path = path, .bearer = secret});
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // handler goes before the log and store it was given, and the database before the directory that
  // holds its file.
  vira::testing::TempDir tmp_;
  std::unique_ptr<database::DB> db_;
  std::optional<token::Store> store_;
  token::Created admin_, deploy_, revoked_;
  LogCapture log_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(TokenEndpointsTest, Authentication) {
  struct Case {
    std::string name;
    std::string secret;
    int status;
  };
  // The revoked token has deploy permission, which alone would give 403 as in the row above it.
  // Expecting 401 shows that revocation is judged before permission.
  const Case cases[] = {
      {"admin", admin_.Plaintext, 200},
      {"deploy lacks admin", deploy_.Plaintext, 403},
      {"revoked is unauthenticated, not forbidden", revoked_.Plaintext, 401},
      {"unknown secret of the right form", Secret('Q'), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Get("/api/v1/tokens", c.secret).status, c.status);
  }
}

TEST_F(TokenEndpointsTest, ListShowsViewsWithoutSecrets) {
  Response resp = Get("/api/v1/tokens", admin_.Plaintext);
  ASSERT_EQ(resp.status, 200);
  json::object data = resp.Data();
  const json::array& tokens = data.at("tokens").as_array();
  ASSERT_EQ(tokens.size(), 3u);
  for (const json::value& view : tokens) {
    std::vector<std::string> keys;
    for (const auto& m : view.as_object()) keys.emplace_back(m.key());
    // ElementsAre checks the exact keys in their order, so a field added to the view fails here,
    // even one that is harmless.
    EXPECT_THAT(keys, ElementsAre("createdAt", "id", "name", "permission", "revokedAt"));
    EXPECT_EQ(view.at("createdAt"), "2026-03-01T10:00:00Z");
    if (view.at("name") == "old") {
      EXPECT_EQ(view.at("revokedAt"), "2026-03-01T10:00:00Z");
    } else {
      EXPECT_TRUE(view.at("revokedAt").is_null());
    }
  }
  // The whole body is searched, so a secret would be found under any key or inside another value.
  EXPECT_THAT(resp.body, Not(HasSubstr(admin_.Plaintext)));
  EXPECT_THAT(resp.body, Not(HasSubstr(deploy_.Plaintext)));
}

TEST_F(TokenEndpointsTest, Reveal) {
  Response ok = Get("/api/v1/tokens/" + deploy_.Token.ID + "/secret", admin_.Plaintext);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"code\":0,\"msg\":\"\",\"data\":{\"id\":\"" + deploy_.Token.ID +
                         "\",\"name\":\"ci\",\"permission\":\"deploy\",\"token\":\"" + deploy_.Plaintext + "\"}}\n");

  struct Case {
    std::string name, id;
    int status, code;
    std::string msg;
  };
  // The code in the body is the HTTP status times 100 in both rows, for example 409 and 40900.
  const Case cases[] = {
      {"revoked", revoked_.Token.ID, 409, 40900, "token has been revoked"},
      {"no such token", "tok_00000000000000000000000000000000", 404, 40400, "token not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = Get("/api/v1/tokens/" + c.id + "/secret", admin_.Plaintext);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Code(), c.code);
    EXPECT_EQ(resp.Msg(), c.msg);
  }
  // Refusing a revoked or unknown token is a normal answer to the client, so it must not be logged
  // as a failure of the endpoint.
  EXPECT_TRUE(log_.Events("reveal token failed").empty());
}

TEST(TokenStoreFailureTest, ListAndRevealFailuresStayInternal) {
  Fixture f;
  // The fixture's store functions are replaced to fail with recognisable details, "malformed" and
  // "bad key", which the end of the test looks for.
  f.tokens->list = [] {
    return Result<std::vector<token::Token>>(Fail(Error("list tokens: database disk image is malformed")));
  };
  f.tokens->reveal = [](std::string_view) {
    return Result<token::Revealed>(Fail(Error("token x has an unreadable secret: bad key")));
  };
  Response list = f.Do({.method = "GET", .path = "/api/v1/tokens", .bearer = kAdminSecret});
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.Msg(), "list tokens failed");
  auto list_events = f.log.Events("list tokens failed");
  ASSERT_EQ(list_events.size(), 1u);
  EXPECT_THAT(AttrNames(list_events[0]), ElementsAre("request_id", "reason"));
  EXPECT_EQ(list_events[0].at("reason"), "token_store_error");

  const std::string id = "tok_0123456789abcdef0123456789abcdef";
  Response reveal = f.Do({.method = "GET", .path = "/api/v1/tokens/" + id + "/secret", .bearer = kAdminSecret});
  EXPECT_EQ(reveal.status, 500);
  EXPECT_EQ(reveal.Msg(), "reveal token failed");
  auto reveal_events = f.log.Events("reveal token failed");
  ASSERT_EQ(reveal_events.size(), 1u);
  EXPECT_THAT(AttrNames(reveal_events[0]), ElementsAre("request_id", "token_id", "reason"));
  EXPECT_EQ(S(reveal_events[0].at("token_id")), id);
  // Log text and both bodies are joined so that one search covers each place the store's own error
  // text could surface. The client gets a general message and the log a reason code instead.
  EXPECT_THAT(f.log.Text() + list.body + reveal.body, Not(HasSubstr("malformed")));
  EXPECT_THAT(f.log.Text() + list.body + reveal.body, Not(HasSubstr("bad key")));
}

}  // namespace
}  // namespace vira::api::testing
