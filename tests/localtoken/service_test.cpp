// The local token service over a real data directory: the .env checks before
// a token exists, and the compensating revoke after a failed .env write.
#include "localtoken/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "config/env_token.h"
#include "database/database.h"
#include "testing/temp_dir.h"
#include "token/store.h"

namespace vira::localtoken {
namespace {

namespace fs = std::filesystem;
using vira::testing::ReadFileText;
using vira::testing::TempDir;
using vira::testing::WriteFileText;

const Context kBg = Context::Background();

// Drops the value and keeps the error, so calls that return different types can stand where a
// Result<void> is expected.
template <class T>
Result<void> Discard(const Result<T>& result) {
  if (!result) return Fail(result.error());
  return Ok();
}

// Each test gets its own temporary directory. The data directory inside it is only named here, not
// created, so tests can check whether the service made it.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { cfg_.DataDir = tmp_ / "data"; }

  // Lists through a fresh service, so the tokens come from the database on disk and not from the
  // service under test, whose hooks may be replaced. A failed list is recorded as a test failure
  // and gives an empty vector, so callers check the size before they index.
  std::vector<token::Token> MustList() {
    auto tokens = NewService().List(kBg, cfg_);
    EXPECT_TRUE(tokens) << tokens.error().message();
    return tokens.value_or(std::vector<token::Token>{});
  }

  // A service whose .env operations count their calls.
  Service Counting() {
    // Both hooks succeed without touching a file, so an unwanted call would not make Create fail;
    // only env_calls_ shows it. The hooks capture the fixture and must not outlive it.
    Service s = NewService();
    s.preflightEnvWrite = [this](const std::string&, const std::string&, bool) -> Result<void> {
      ++env_calls_;
      return Ok();
    };
    s.saveEnvToken = [this](const std::string&, const std::string&, const std::string&, bool) -> Result<void> {
      ++env_calls_;
      return Ok();
    };
    return s;
  }

  TempDir tmp_;
  config::VIRA cfg_;
  int env_calls_ = 0;
};

TEST_F(ServiceTest, CreateWithoutEnvFile) {
  auto created = Counting().Create(kBg, "admin", token::kAdmin, "", "", false, cfg_);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->EnvPath, "");
  EXPECT_EQ(created->Target, "");
  EXPECT_EQ(created->Created.Token.Name, "admin");
  EXPECT_EQ(created->Created.Token.Permission, token::kAdmin);
  EXPECT_EQ(env_calls_, 0);
  // Compares whole tokens: the one Create returned must equal the stored one, and no other may
  // exist.
  EXPECT_EQ(MustList(), std::vector<token::Token>{created->Created.Token});
}

TEST_F(ServiceTest, CreateWritesTheSecretIntoTheEnvFile) {
  std::string env = tmp_ / ".env";
  // The unrelated variable must survive the write, with the new line added after it.
  WriteFileText(env, "OTHER=1\n");
  auto created = NewService().Create(kBg, "admin", token::kAdmin, env, "blog", false, cfg_);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->EnvPath, env);
  EXPECT_EQ(created->Target, "blog");
  // The target name is upper-cased to form the variable's suffix: "blog" gives
  // ROZAZEZ_RAZ_TOKEN_BLOG.
  EXPECT_EQ(ReadFileText(env), "OTHER=1\nROZAZEZ_RAZ_TOKEN_BLOG=" + created->Created.Plaintext + "\n");

  // Reveal finds the token by name, while the Revoke below uses its ID. Both go through new
  // services, so the secret has to come from the database.
  auto revealed = NewService().Reveal(kBg, "admin", cfg_);
  ASSERT_TRUE(revealed) << revealed.error().message();
  EXPECT_EQ(revealed->Plaintext, created->Created.Plaintext);
  auto revoked = NewService().Revoke(kBg, created->Created.Token.ID, cfg_);
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_TRUE(revoked->IsRevoked());
}

TEST_F(ServiceTest, FailuresBeforeTheTokenExistsLeaveNothing) {
  std::string env = tmp_ / ".env";
  const std::string taken = "ROZAZEZ_RAZ_TOKEN_BLOG=old\n";
  WriteFileText(env, taken);
  // The order of the checks shows in the messages: a target without a path is reported as such
  // even when force is also set. "BLOG" clashes with the existing entry because both spellings
  // give the same variable name, and force does not excuse an invalid target.
  struct Case {
    std::string name;
    std::string env_path, target;
    bool force;
    std::string message;
  } cases[] = {
      {"target without path", "", "blog", false, "--target requires --write-env"},
      {"target and force without path", "", "blog", true, "--target requires --write-env"},
      {"path without target", env, "", false, "--target is required with --write-env"},
      {"force alone", "", "", true, "--force requires --write-env"},
      {"target taken", env, "blog", false, "preflight env file: target token already exists: blog"},
      {"target taken in another case", env, "BLOG", false, "preflight env file: target token already exists: BLOG"},
      {"invalid target", env, "../x", true, "preflight env file: target name \"../x\" is invalid"},
      {"missing directory", tmp_ / "nowhere/.env", "blog", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = NewService().Create(kBg, "admin", token::kAdmin, c.env_path, c.target, c.force, cfg_);
    ASSERT_FALSE(created);
    // An empty message means that only the prefix is compared, leaving the rest of the error text
    // open.
    if (c.message.empty()) {
      EXPECT_TRUE(created.error().message().starts_with("preflight env file: ")) << created.error().message();
    } else {
      EXPECT_EQ(created.error().message(), c.message);
    }
    EXPECT_FALSE(fs::exists(cfg_.DataDir));  // the data directory was not even opened
    // The existing .env keeps its old value in each case, including those that name another path
    // or none.
    EXPECT_EQ(ReadFileText(env), taken);
  }
  // The table compares only text. This call checks that the error still matches its sentinel under
  // the "preflight env file" prefix.
  auto created = NewService().Create(kBg, "admin", token::kAdmin, env, "blog", false, cfg_);
  EXPECT_TRUE(Is(created.error(), config::ErrTargetTokenAlreadyExists));
}

TEST_F(ServiceTest, FailedEnvWriteRevokesTheNewToken) {
  // Kept in a variable so that Is can later look for this same error inside the one Create
  // returns.
  const Error env_error("write env file: disk full");
  struct Case {
    std::string name;
    bool cancel_caller;  // the command is interrupted during the .env write
    std::optional<Error> revoke_error;
    std::string message;  // "@" is the token ID
    bool revoked;
  } cases[] = {
      {"revoked", false, std::nullopt, "env write failed; token @ was revoked: write env file: disk full", true},
      {"revoked though cancelled", true, std::nullopt,
       "env write failed; token @ was revoked: write env file: disk full", true},
      {"revoke fails", false, Error("database is locked"),
       "env write failed and compensation revoke failed for token @; manual admin action is required (env error: "
       "write env file: disk full; revoke error: database is locked)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the token count at one. cfg_ is pointed at it because
    // MustList reads cfg_.
    TempDir tmp;
    cfg_.DataDir = tmp / "data";
    ContextSource caller(kBg);
    Service s = NewService();
    // Only the write is replaced, so the preflight still runs for real and passes. By the time
    // this hook fails, the token is already in the database.
    s.saveEnvToken = [&](const std::string& path, const std::string& target, const std::string& secret,
                         bool force) -> Result<void> {
      EXPECT_EQ(path, tmp / ".env");
      EXPECT_EQ(target, "blog");
      EXPECT_TRUE(secret.starts_with(token::kSecretPrefix));
      EXPECT_TRUE(force);
      // Cancelling here, after the token is stored, leaves Create with a dead caller context just
      // when it has to revoke.
      if (c.cancel_caller) caller.Cancel();
      return Fail(env_error);
    };
    bool compensated = false;
    std::optional<Error> compensation_err;
    std::optional<Context::Clock::time_point> compensation_deadline;
    // Records the state of the context at the time of the call, to be checked after Create
    // returns.
    s.revokeCreated = [&](const Context& ctx, database::DB& db, const std::string& id) -> Result<void> {
      compensated = true;
      compensation_err = ctx.Err();
      compensation_deadline = ctx.Deadline();
      // Returning before the store is touched leaves the token active, which is why this case
      // expects revoked to be false.
      if (c.revoke_error) return Fail(*c.revoke_error);
      // Otherwise the revoke is a real one, on the database and context that the service handed
      // over, so a cancelled context could make it fail.
      return Discard(token::NewStore(db).Revoke(ctx, id));
    };

    auto created = s.Create(caller.context(), "admin", token::kAdmin, tmp / ".env", "blog", true, cfg_);
    ASSERT_FALSE(created);
    std::vector<token::Token> tokens = MustList();
    ASSERT_EQ(tokens.size(), 1u);
    std::string message = c.message;
    // The ID is known only once the token exists, so it is put into the expected text here.
    message.replace(message.find('@'), 1, tokens[0].ID);
    EXPECT_EQ(created.error().message(), message);
    EXPECT_EQ(tokens[0].IsRevoked(), c.revoked);
    // Only the revoked path wraps the .env error; the other reports both as text.
    EXPECT_EQ(Is(created.error(), env_error), c.revoked);
    EXPECT_FALSE(fs::exists(tmp / ".env"));

    // The compensation ran on a context of its own: live although the caller's
    // was cancelled, and bounded by a deadline of at most five seconds.
    ASSERT_TRUE(compensated);
    EXPECT_FALSE(compensation_err) << compensation_err->message();
    ASSERT_TRUE(compensation_deadline);
    // The clock is read after Create returns, which can only loosen the bound: a deadline set at
    // second 1 for second 6, checked at second 2, is compared with second 7.
    EXPECT_LE(*compensation_deadline, Context::Clock::now() + std::chrono::seconds(5));
  }
}

// Leaves revokeCreated as NewService set it, so the built-in revoke itself has to cope with the
// cancelled caller; the test above replaces that hook.
TEST_F(ServiceTest, DefaultCompensationRevokesDespiteCancelledCaller) {
  ContextSource caller(kBg);
  Service s = NewService();
  s.saveEnvToken = [&](const std::string&, const std::string&, const std::string&, bool) -> Result<void> {
    caller.Cancel();
    return Fail(Error("rename failed"));
  };
  auto created = s.Create(caller.context(), "admin", token::kAdmin, tmp_ / ".env", "blog", false, cfg_);
  ASSERT_FALSE(created);
  std::vector<token::Token> tokens = MustList();
  ASSERT_EQ(tokens.size(), 1u);
  // The hook's error text appears as it was given, with no "write env file" prefix added by
  // Create.
  EXPECT_EQ(created.error().message(), "env write failed; token " + tokens[0].ID + " was revoked: rename failed");
  EXPECT_TRUE(tokens[0].IsRevoked());
}

// A forced write whose only match is a line inside another variable's quoted
// value would have put the secret in that variable: the write is refused, the
// file stays as it was and the new token is taken back.
TEST_F(ServiceTest, EnvWriteThatWouldNotReadBackRevokesTheNewToken) {
  std::string env = tmp_ / ".env";
  // The quote opens on the first line and closes on the third, so the middle line belongs to the
  // value of NOTE although it looks like the entry for "blog".
  const std::string original = "NOTE=\"first\nROZAZEZ_RAZ_TOKEN_BLOG=placeholder\n\"\n";
  WriteFileText(env, original);
  auto created = NewService().Create(kBg, "admin", token::kAdmin, env, "blog", true, cfg_);
  ASSERT_FALSE(created);
  std::vector<token::Token> tokens = MustList();
  ASSERT_EQ(tokens.size(), 1u);
  // The message begins with "env write failed", not "preflight env file": the preflight accepted
  // this file, and the refusal came after the token had been created.
  EXPECT_EQ(created.error().message(), "env write failed; token " + tokens[0].ID +
                                           " was revoked: write env file: the updated file would not read back "
                                           "with the new token and every other variable unchanged");
  EXPECT_TRUE(tokens[0].IsRevoked());
  EXPECT_EQ(ReadFileText(env), original);
}

TEST_F(ServiceTest, ReadOperationsCreateAMissingDataDirectory) {
  struct Case {
    std::string name;
    // One signature for the three operations; Discard removes their differing result types.
    std::function<Result<void>(const Service&, const config::VIRA&)> call;
    bool not_found;
  } cases[] = {
      {"list",
       [](const Service& s, const config::VIRA& cfg) -> Result<void> {
         // A new database holds no tokens, so List succeeds with an empty result, while Reveal and
         // Revoke get as far as the lookup and report that "x" was not found.
         VIRA_TRY(auto tokens, s.List(kBg, cfg));
         EXPECT_TRUE(tokens.empty());
         return Ok();
       },
       false},
      {"reveal", [](const Service& s, const config::VIRA& cfg) { return Discard(s.Reveal(kBg, "x", cfg)); }, true},
      {"revoke", [](const Service& s, const config::VIRA& cfg) { return Discard(s.Revoke(kBg, "x", cfg)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory, or the first call would create the data directory for the
    // others. Its two parent directories are missing as well.
    TempDir tmp;
    config::VIRA cfg;
    cfg.DataDir = tmp / "not/yet/data";
    auto result = c.call(NewService(), cfg);
    if (c.not_found) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(Is(result.error(), token::ErrTokenNotFound)) << result.error().message();
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
    EXPECT_TRUE(fs::is_directory(cfg.DataDir));
    // The database file exists even after a lookup that failed, since opening it comes first.
    EXPECT_TRUE(fs::is_regular_file(cfg.DataDir + "/vira.db"));
    // The service makes no subdirectories; that is the serving process's job.
    EXPECT_FALSE(fs::exists(cfg.DataDir + "/releases"));
  }
}

// A data directory that lost its database but holds releases gets no new,
// empty one from a token command: the next start would find every release
// without its record.
TEST_F(ServiceTest, NoNewDatabaseBesideReleases) {
  // One directory under releases is enough to count as holding releases; nothing is put inside it.
  fs::create_directories(cfg_.DataDir + "/releases/20260101T000001Z-0000a1");
  WriteFileText(cfg_.DataDir + "/vira.lock", "1\n");  // a service ran here
  auto listed = NewService().List(kBg, cfg_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), cfg_.DataDir +
                                          "/vira.db is missing, but the data directory holds releases: restore it "
                                          "from a backup first (a new database would hold no record of them)");
  // The refusal must come before the database is opened for creation, or an empty file would be
  // left behind and the next command would no longer find it missing.
  EXPECT_FALSE(fs::exists(cfg_.DataDir + "/vira.db"));
}

TEST_F(ServiceTest, OpenFailuresComeBackUnchanged) {
  const Error open_error("database is corrupt");
  Service s = NewService();
  // Stands in for the real opener and checks the path, so each of the four operations below must
  // ask for the same file under the data directory.
  s.openDatabase = [&](const Context&, const std::string& path) -> Result<std::unique_ptr<database::DB>> {
    EXPECT_EQ(path, cfg_.DataDir + "/vira.db");
    return Fail(open_error);
  };
  EXPECT_TRUE(Is(s.List(kBg, cfg_).error(), open_error));
  EXPECT_TRUE(Is(s.Reveal(kBg, "x", cfg_).error(), open_error));
  EXPECT_TRUE(Is(s.Revoke(kBg, "x", cfg_).error(), open_error));
  // With no .env path there is no preflight, so opening the database is the step that fails here
  // too.
  EXPECT_TRUE(Is(s.Create(kBg, "admin", token::kAdmin, "", "", false, cfg_).error(), open_error));

  // A regular file where the data directory should be. This part uses an unmodified service,
  // because the replaced opener would hide the real check.
  WriteFileText(tmp_ / "file", "");
  config::VIRA bad;
  bad.DataDir = tmp_ / "file";
  auto listed = NewService().List(kBg, bad);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "data directory must be a directory");
}

}  // namespace
}  // namespace vira::localtoken
