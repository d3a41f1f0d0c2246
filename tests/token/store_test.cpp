// The token store's rules over a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "database/database.h"
#include "testing/temp_dir.h"
#include "token/store.h"

namespace vira::token {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vira::testing::TempDir;

// Shared by all tests in the file. The cancellation test derives its own source from it, so
// cancelling there leaves this context usable for the checks that follow.
const Context kBg = Context::Background();

// Gives each test a fresh directory, database, store and settable clock. A fatal failure in SetUp
// skips the test body, so tests may use store_ and db_ unchecked.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(kBg, tmp_ / "vira.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // The lambda captures the fixture and reads now_ at each call, so a test moves the store's
    // time just by adding to now_.
    store_.emplace(*db_, Store::Options{.now = [this] { return now_; }, .secret_key_path = {}});
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the test goes on with an empty Created, and its later checks may fail too.
  Created MustCreate(std::string_view name, const Permission& permission) {
    auto created = store_->Create(kBg, name, permission);
    EXPECT_TRUE(created) << created.error().message();
    return created.value_or(Created{});
  }

  int64_t CountRows() {
    auto rows = db_->Query(kBg, "SELECT COUNT(*) FROM tokens");
    // The check also does work: Next moves onto the single result row, which must happen before
    // Int64 can read it.
    EXPECT_TRUE(rows && rows->Next().value_or(false));
    // A failed read gives -1, which no real count can equal, so the caller's comparison fails as
    // well.
    return (*rows)->Int64(0).value_or(-1);
  }

  // A column of one token's row, as text (NULL as "NULL").
  std::string Column(const std::string& id, const std::string& expr) {
    // expr is spliced into the SQL because callers pass expressions such as hex(token_hash), which
    // a bound parameter cannot carry. The ID is bound as a value.
    auto rows = db_->Query(kBg, "SELECT " + expr + " FROM tokens WHERE id = ?", {id});
    EXPECT_TRUE(rows && rows->Next().value_or(false));
    // NULL is tested first, so that a revoked token's cleared column reads differently from a
    // failed text conversion, which gives "?".
    if ((*rows)->IsNull(0)) return "NULL";
    return (*rows)->Text(0).value_or("?");
  }

  // Members are destroyed in reverse order, so the store goes before the database it was built on,
  // and the directory holding the file goes last.
  TempDir tmp_;
  std::unique_ptr<database::DB> db_;
  std::optional<Store> store_;
  // The extra 400ms shows that times are cut to whole seconds: a token made at 10:00:00.400 must
  // carry 10:00:00.
  SystemTime now_ = *ParseRFC3339UTC("2026-03-01T10:00:00Z") + 400ms;
};

TEST_F(StoreTest, FirstTokenMustBeAdmin) {
  auto deploy = store_->Create(kBg, "ci", kDeploy);
  ASSERT_FALSE(deploy);
  EXPECT_EQ(deploy.error().message(), "the first token must have admin permission");
  EXPECT_TRUE(Is(deploy.error(), ErrFirstTokenNotAdmin));
  // The refusal leaves no row behind, so the next Create is still the first and still falls under
  // the rule.
  EXPECT_EQ(CountRows(), 0);

  Created admin = MustCreate("root", kAdmin);
  MustCreate("ci", kDeploy);
  // The rule binds only the very first token ever: revoking the admin leaves
  // deploy tokens possible.
  ASSERT_TRUE(store_->Revoke(kBg, admin.Token.ID));
  MustCreate("ci-2", kDeploy);
}

TEST_F(StoreTest, CreateRefusals) {
  MustCreate("root", kAdmin);
  // With the admin made and then revoked, the first-token rule is met and "root" belongs only to a
  // revoked row. Each refusal below then has a cause of its own.
  ASSERT_TRUE(store_->Revoke(kBg, "root"));
  struct Case {
    std::string name;
    Permission permission;
    std::string message;
    const Error* sentinel;
  };
  // A name of spaces alone counts as missing, while "ci " is refused for its trailing space.
  // Permission("Deploy") shows that permissions compare with case.
  const Case cases[] = {
      {"", kDeploy, "invalid token name: name is required", &ErrInvalidTokenName},
      {"   ", kDeploy, "invalid token name: name is required", &ErrInvalidTokenName},
      {"ci ", kDeploy, "invalid token name: surrounding whitespace is not allowed", &ErrInvalidTokenName},
      {"c\ni", kDeploy, "invalid token name: control characters are not allowed", &ErrInvalidTokenName},
      {"ci", Permission("Deploy"), "invalid token permission: must be deploy or admin", &ErrInvalidTokenPermission},
      {"root", kDeploy, "token name already exists", &ErrTokenNameExists},  // revoked names stay taken
      {"root", kAdmin, "token name already exists", &ErrTokenNameExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.name));
    auto r = store_->Create(kBg, c.name, c.permission);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(Is(r.error(), *c.sentinel));
  }
  // The one row is the revoked root, so no refused call wrote anything.
  EXPECT_EQ(CountRows(), 1);
  MustCreate("ROOT", kDeploy);  // names compare exactly
  // A tab is accepted, although the newline in "c\ni" is refused as a control character.
  MustCreate("c\ti", kDeploy);
}

TEST_F(StoreTest, CreatedTokenAuthenticatesAndIsStoredSafely) {
  Created created = MustCreate("root", kAdmin);
  EXPECT_TRUE(ValidID(created.Token.ID));
  EXPECT_TRUE(ValidSecretFormat(created.Plaintext));
  // The 47 characters are a prefix of four, cut off below with substr(4), and 43 more.
  EXPECT_EQ(created.Plaintext.size(), 47u);
  EXPECT_EQ(created.Token.Name, "root");
  EXPECT_EQ(created.Token.Permission, kAdmin);
  // The clock stands at 10:00:00.400, and the returned token already has the fraction cut. It
  // therefore equals the one read back from the row by Authenticate.
  EXPECT_EQ(created.Token.CreatedAt, *ParseRFC3339UTC("2026-03-01T10:00:00Z"));
  EXPECT_FALSE(created.Token.IsRevoked());

  auto token = store_->Authenticate(kBg, created.Plaintext);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, created.Token);

  const std::string& id = created.Token.ID;
  // SQLite's hex() writes capitals, so the expected digest is raised to upper case before the two
  // are compared.
  EXPECT_EQ(Column(id, "hex(token_hash)"), [&] {
    std::string hex = HexEncode(HashSecret(created.Plaintext));
    for (char& c : hex) c = static_cast<char>(std::toupper(c));
    return hex;
  }());
  // length() of a blob counts bytes, so the raw 32-byte digest is stored and not its 64 hex
  // digits. The cast lets Column read the number as text.
  EXPECT_EQ(Column(id, "CAST(length(token_hash) AS TEXT)"), "32");
  EXPECT_EQ(Column(id, "created_at"), "2026-03-01T10:00:00Z");
  // The secret is kept for Reveal, but not readable from the database alone.
  std::string stored = Column(id, "token_plaintext");
  // The prefix is dropped before the search, so the check looks for the secret part itself,
  // whatever precedes it in the stored form.
  EXPECT_THAT(stored, ::testing::Not(HasSubstr(created.Plaintext.substr(4))));
  if (vira::testing::kHostHasModes) {
    EXPECT_EQ(vira::testing::ModeOf(tmp_ / "vira.key"), 0600);
  }

  auto revealed = store_->Reveal(kBg, id);
  ASSERT_TRUE(revealed) << revealed.error().message();
  EXPECT_EQ(revealed->Plaintext, created.Plaintext);
  EXPECT_EQ(revealed->Token, created.Token);
}

TEST_F(StoreTest, Authenticate) {
  Created active = MustCreate("root", kAdmin);
  Created revoked = MustCreate("old", kDeploy);
  ASSERT_TRUE(store_->Revoke(kBg, "old"));
  // Well formed but never stored, so it passes the shape check and fails only at the lookup.
  std::string unknown = GenerateSecret().value();

  struct Case {
    const char* name;
    std::string secret;
    const Error* sentinel;  // null: accepted
  };
  // Secrets of the right shape without an active row share one error, so a caller cannot tell
  // revoked from unknown. The others fail on shape: "short" has 46 of the 47 characters, and
  // "xyz_" keeps the length but changes the prefix.
  const Case cases[] = {
      {"active", active.Plaintext, nullptr},
      {"revoked", revoked.Plaintext, &ErrTokenInvalidOrRevoked},
      {"unknown", unknown, &ErrTokenInvalidOrRevoked},
      {"empty", "", &ErrInvalidTokenSecret},
      {"short", active.Plaintext.substr(0, 46), &ErrInvalidTokenSecret},
      {"other prefix", "xyz_" + active.Plaintext.substr(4), &ErrInvalidTokenSecret},
      {"bearer text", "Bearer " + active.Plaintext, &ErrInvalidTokenSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = store_->Authenticate(kBg, c.secret);
    if (!c.sentinel) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(token->ID, active.Token.ID);
      continue;
    }
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.sentinel->message());
    EXPECT_TRUE(Is(token.error(), *c.sentinel));
  }

  // A secret of the wrong shape is refused before the database is asked.
  ASSERT_TRUE(db_->Close());
  auto shape = store_->Authenticate(kBg, "not a secret");
  ASSERT_FALSE(shape);
  EXPECT_TRUE(Is(shape.error(), ErrInvalidTokenSecret));
  // A well-formed secret does reach the database and reports it closed, which proves that the
  // shape refusal just above came earlier.
  EXPECT_EQ(store_->Authenticate(kBg, unknown).error().message(), "database is closed");
}

// A second handle on the same file stands for the command line beside a
// running service.
TEST_F(StoreTest, AuthenticationFollowsEveryChangeAtOnce) {
  Created root = MustCreate("root", kAdmin);
  Created ci = MustCreate("ci", kDeploy);
  auto other_db = database::Open(kBg, tmp_ / "vira.db");
  ASSERT_TRUE(other_db) << other_db.error().message();
  Store other(**other_db);
  // Finds the token once through store_, so the steps below test a token that has been found
  // before.
  ASSERT_TRUE(store_->Authenticate(kBg, ci.Plaintext));

#ifndef _WIN32  // there every look is a new generation (no change notification)
  // While nothing changes, a token found before needs no turn on the
  // connection: it is found while another caller holds it.
  {
    // The lease is held to the end of this block, so a lookup that needed the connection could not
    // get it.
    auto lease = db_->Acquire(kBg);
    ASSERT_TRUE(lease);
    auto found = store_->Authenticate(kBg, ci.Plaintext);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->ID, ci.Token.ID);
  }
#endif

  // The revocation goes through the other handle, so store_ is not told of it directly. Its very
  // next lookup must still refuse the token it accepted a moment ago.
  ASSERT_TRUE(other.Revoke(kBg, "ci"));
  auto revoked = store_->Authenticate(kBg, ci.Plaintext);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), ErrTokenInvalidOrRevoked));
  // The change must not cost tokens that are still valid: root is accepted as before.
  EXPECT_TRUE(store_->Authenticate(kBg, root.Plaintext));

  auto made = other.Create(kBg, "ci-2", kDeploy);
  ASSERT_TRUE(made) << made.error().message();
  // Additions count as well as removals: a token made through the other handle is accepted on
  // first use.
  EXPECT_TRUE(store_->Authenticate(kBg, made->Plaintext));

  ASSERT_TRUE(store_->Revoke(kBg, "root"));
  EXPECT_TRUE(Is(store_->Authenticate(kBg, root.Plaintext).error(), ErrTokenInvalidOrRevoked));
}

TEST_F(StoreTest, RevealAndRevokeFindByIDThenName) {
  Created root = MustCreate("root", kAdmin);
  // A token whose name is another token's ID: the ID wins.
  Created impostor = MustCreate(root.Token.ID, kDeploy);

  // Two rows match this string, root by its ID and the impostor by its name. A lookup by name
  // first would return the impostor.
  auto by_id = store_->Reveal(kBg, root.Token.ID);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Token.Name, "root");
  EXPECT_EQ(by_id->Plaintext, root.Plaintext);
  auto by_name = store_->Reveal(kBg, "root");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->Token.ID, root.Token.ID);
  auto impostor_by_id = store_->Reveal(kBg, impostor.Token.ID);
  ASSERT_TRUE(impostor_by_id);
  EXPECT_EQ(impostor_by_id->Plaintext, impostor.Plaintext);

  // Covers a plain name, a string in the form of an ID, and an empty identifier. Each gives the
  // same not-found error from both calls.
  for (const char* missing : {"nobody", "tok_00000000000000000000000000000000", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_TRUE(Is(store_->Reveal(kBg, missing).error(), ErrTokenNotFound));
    auto r = store_->Revoke(kBg, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "token not found");
  }

  // Moves the clock from 10:00:00.400 to 11:00:00.400, so the revocation time differs from the
  // creation time and is seen to be cut to 11:00:00.
  now_ += 1h;
  auto revoked = store_->Revoke(kBg, root.Token.ID);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->Name, "root");
  EXPECT_EQ(revoked->RevokedAt, *ParseRFC3339UTC("2026-03-01T11:00:00Z"));
  // Revoking erases the sealed secret from the row, so not even the right key can bring it back.
  EXPECT_EQ(Column(root.Token.ID, "token_plaintext"), "NULL");
  // The impostor is untouched.
  EXPECT_TRUE(store_->Reveal(kBg, impostor.Token.ID));
}

TEST_F(StoreTest, RevokedStaysRevoked) {
  Created root = MustCreate("root", kAdmin);
  ASSERT_TRUE(store_->Revoke(kBg, "root"));
  const std::string revoked_at = Column(root.Token.ID, "revoked_at");
  EXPECT_EQ(revoked_at, "2026-03-01T10:00:00Z");

  // A day later, a second Revoke that rewrote the time would store 2026-03-02T10:00:00Z, and the
  // last check would catch it.
  now_ += 24h;
  // The unary plus turns each lambda into a plain function pointer, giving both one type as the
  // braced list requires. Each returns only the error, since the two calls have different result
  // types.
  for (auto op : {+[](const Store&s, std::string_view id) { return s.Revoke(kBg, id).error(); },
                  +[](const Store&s, std::string_view id) { return s.Reveal(kBg, id).error(); }}) {
    for (const std::string& identifier : {root.Token.ID, std::string("root")}) {
      Error err = op(*store_, identifier);
      EXPECT_EQ(err.message(), "token has been revoked");
      EXPECT_TRUE(Is(err, ErrTokenRevoked));
    }
  }
  EXPECT_EQ(Column(root.Token.ID, "revoked_at"), revoked_at);
}

TEST_F(StoreTest, ListNewestFirstWithTiesByID) {
  EXPECT_THAT(store_->List(kBg).value(), ElementsAre());
  Created first = MustCreate("first", kAdmin);
  now_ += 1h;
  Created second = MustCreate("second", kDeploy);
  Created third = MustCreate("third", kDeploy);  // same second as "second"
  // Revoked tokens stay in the list and keep their place by creation time.
  ASSERT_TRUE(store_->Revoke(kBg, "first"));

  auto tokens = store_->List(kBg);
  ASSERT_TRUE(tokens) << tokens.error().message();
  std::vector<std::string> ids;
  for (const Token& t : *tokens) ids.push_back(t.ID);
  std::vector<std::string> tied = {second.Token.ID, third.Token.ID};
  // Sorting through reverse iterators puts the larger ID first. The IDs are generated, so the
  // expected order of the tie has to be worked out here.
  std::sort(tied.rbegin(), tied.rend());
  EXPECT_THAT(ids, ElementsAre(tied[0], tied[1], first.Token.ID));
  EXPECT_TRUE(tokens->back().IsRevoked());
}

TEST_F(StoreTest, UnreadableRowsFailTheWholeList) {
  // A readable row stands beside the bad one, so the test shows that List fails as a whole and
  // does not skip what it cannot read.
  MustCreate("root", kAdmin);
  struct Case {
    const char* created_at;
    const char* revoked_at;
    std::string message;
  };
  const Case cases[] = {
      {"yesterday", nullptr,
       "token tok_x has invalid creation time: parsing time \"yesterday\": not RFC 3339 UTC with whole seconds"},
      {"2026-03-01T10:00:00Z", "2026-13-01T00:00:00Z",
       "token tok_x has invalid revocation time: parsing time \"2026-13-01T00:00:00Z\": not RFC 3339 UTC with "
       "whole seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created_at);
    // Both cases use the ID tok_x, so the row of the previous round must go first. In the first
    // round this deletes nothing.
    ASSERT_TRUE(db_->Exec(kBg, "DELETE FROM tokens WHERE id = 'tok_x'"));
    std::optional<std::string> revoked_at, plaintext = "x";
    // Keeps the row in a state the store itself would leave: an active token has a secret and no
    // revocation time, a revoked one the reverse. The comma puts both changes under the if.
    if (c.revoked_at) revoked_at = c.revoked_at, plaintext.reset();
    // Written with plain SQL because Create takes its times from the clock and could not store
    // "yesterday".
    ASSERT_TRUE(db_->Exec(kBg,
                          "INSERT INTO tokens (id, name, permission, token_hash, token_plaintext, created_at, "
                          "revoked_at) VALUES ('tok_x', 'x', 'deploy', zeroblob(32), ?, ?, ?)",
                          {plaintext, c.created_at, revoked_at}));
    auto tokens = store_->List(kBg);
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message(), c.message);
  }
}

TEST_F(StoreTest, SealedSecretsNeedTheirKeyAndTheirRow) {
  Created root = MustCreate("root", kAdmin);
  Created ci = MustCreate("ci", kDeploy);

  // A sealed secret copied to another row does not open there.
  ASSERT_TRUE(db_->Exec(kBg,
                        "UPDATE tokens SET token_plaintext = (SELECT token_plaintext FROM tokens WHERE id = ?) "
                        "WHERE id = ?",
                        {root.Token.ID, ci.Token.ID}));
  // The key is right and the sealed text intact, yet opening fails, because the seal is tied to
  // the row it was made for.
  auto moved = store_->Reveal(kBg, "ci");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "token " + ci.Token.ID + " has an unreadable secret: message authentication failed");

  // Another key opens nothing; no key at all is reported as such.
  const std::string key = tmp_ / "vira.key";
  std::string original = vira::testing::ReadFileText(key);
  // The same store_ must notice each change to the file, so Reveal has to read the key afresh and
  // not remember it.
  vira::testing::WriteFileText(key, std::string(32, 'k'));
  EXPECT_THAT(store_->Reveal(kBg, "root").error().message(), HasSubstr("message authentication failed"));
  ASSERT_EQ(::unlink(key.c_str()), 0);
  auto missing = store_->Reveal(kBg, "root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read token secret key: open " + key + ": no such file or directory");
  EXPECT_TRUE(store_->Authenticate(kBg, root.Plaintext));  // authentication never needs the key

  vira::testing::WriteFileText(key, original);
  // With the old bytes back, root opens again: the failed attempts did no harm to the stored
  // secret.
  EXPECT_EQ(store_->Reveal(kBg, "root").value().Plaintext, root.Plaintext);
}

// A key made while active tokens hold secrets sealed under the lost one would
// split them: no key could reveal them all. Only with no sealed secret left
// (no token yet, or every one revoked) is a new key made.
TEST(StoreKey, AMissingKeyIsMadeAgainOnlyWhileNoSecretIsSealed) {
  const struct {
    const char* name;
    int active, revoked;
    std::string error;  // "@" is the temporary directory; empty when a new key is made
  } cases[] = {
      {"no tokens yet", 0, 0, ""},
      {"only revoked tokens", 0, 2, ""},
      {"one active token", 1, 0,
       "token secret key @/vira.key is missing but 1 token holds a secret sealed under it; restore it from the backup "
       "of the data directory"},
      {"active and revoked tokens", 3, 1,
       "token secret key @/vira.key is missing but 3 tokens hold secrets sealed under it; restore it from the backup "
       "of the data directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory and database, since both the first-token rule and the key
    // depend on what was created before.
    TempDir tmp;
    auto db = database::Open(kBg, tmp / "vira.db");
    ASSERT_TRUE(db) << db.error().message();
    Store store(**db);
    std::vector<Created> active;
    // The revoked tokens come first. With 3 active and 1 revoked, t0 is made and revoked, then t1
    // to t3 stay active. t0 is an admin to satisfy the first-token rule.
    for (int i = 0; i < c.active + c.revoked; ++i) {
      auto created = store.Create(kBg, "t" + std::to_string(i), i == 0 ? kAdmin : kDeploy);
      ASSERT_TRUE(created) << created.error().message();
      if (i < c.revoked) {
        ASSERT_TRUE(store.Revoke(kBg, created->Token.ID));
      } else {
        active.push_back(*created);
      }
    }
    const std::string key = tmp / "vira.key";
    const std::string saved_key = vira::testing::ReadFileText(key);
    // std::filesystem::remove only returns false for an absent file, so this step works whether or
    // not a key exists yet.
    std::filesystem::remove(key);

    // Asks for admin so that the first-token rule cannot refuse it when the store is empty,
    // leaving the missing key as the only possible obstacle.
    auto created = store.Create(kBg, "new", kAdmin);
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().message();
      EXPECT_EQ(store.Reveal(kBg, "new").value().Plaintext, created->Plaintext);
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message(), tmp.Expand(c.error));
      // A refused Create must leave neither a new key nor a new row. A fresh key here would hide
      // the loss of the old one.
      EXPECT_FALSE(std::filesystem::exists(key));
      EXPECT_EQ(store.List(kBg).value().size(), static_cast<size_t>(c.active + c.revoked));
      // Reveal still names the missing file, and the restored key opens every secret.
      auto missing = store.Reveal(kBg, active[0].Token.ID);
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().message(), "read token secret key: open " + key + ": no such file or directory");
      vira::testing::WriteFileText(key, saved_key);
      for (const Created& token : active)
        EXPECT_EQ(store.Reveal(kBg, token.Token.ID).value().Plaintext, token.Plaintext);
    }
    ASSERT_TRUE((*db)->Close());
  }
}

TEST_F(StoreTest, CancelledContextChangesNothing) {
  MustCreate("root", kAdmin);
  ContextSource cancel(kBg);
  // Cancelled before the first call, so the error comes from acquiring the connection, before any
  // statement can run.
  cancel.Cancel();
  auto created = store_->Create(cancel.context(), "ci", kDeploy);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "acquire database connection: context canceled");
  EXPECT_TRUE(Is(created.error(), ErrCanceled));
  auto revoked = store_->Revoke(cancel.context(), "root");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), ErrCanceled));
  EXPECT_TRUE(Is(store_->List(cancel.context()).error(), ErrCanceled));
  EXPECT_EQ(CountRows(), 1);
  // root is the only row, so it is element 0 of the list. Its empty revocation time shows that the
  // cancelled Revoke had no effect.
  EXPECT_EQ(Column(store_->List(kBg).value()[0].ID, "revoked_at"), "NULL");
}

}  // namespace
}  // namespace vira::token
