// The token commands driven through Run with replaced operations: flag
// checks in their order, the vira.yaml they find or create, and their output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "config/env.h"
#include "config/vira.h"
#include "rizuvuz/local_config.h"
#include "rizuvuz/run.h"
#include "testing/links.h"
#include "testing/temp_dir.h"
#include "testing/time_zone.h"

namespace vira::rizuvuz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using vira::testing::ModeOf;
using vira::testing::ReadFileText;
using vira::testing::TempDir;
using vira::testing::WriteFileText;

using testing::kWindows;
// A directory path that is absolute on this host.
const std::string kAbs = kWindows ? "C:/abs" : "/abs";

// Expected on standard output, ahead of the command's other output, and printed even when the
// command then fails.
const std::string kDeprecated = "Flag --write-config has been deprecated, use --write-env\n";
// Columns are separated by single tabs, and the header is printed for an empty list as well.
const std::string kHeader = "ID\tNAME\tPERMISSION\tSTATUS\tCREATED_AT\tREVOKED_AT\n";
const std::string kID = "tok_0123456789abcdef0123456789abcdef";
const std::string kSecret = "vir_secret-text";

// Late in the UTC day, so a conversion to an eastern zone would change the date.
const SystemTime kCreatedAt = sys_days{2026y / 11 / 12} + 23h + 30min + 5s;
// Early in the UTC day, the counterpart of the time above: a conversion to a western zone would
// move this date back to the 12th.
const SystemTime kRevokedAt = sys_days{2026y / 11 / 13} + 1h + 2min + 3s;

// Without a revocation time the token is an active one, listed with "-" in the last column.
token::Token MakeToken(std::string id, std::string name, std::string permission,
                       std::optional<SystemTime> revoked = std::nullopt) {
  return {std::move(id), std::move(name), token::Permission(std::move(permission)), kCreatedAt, revoked};
}

// Runs the token commands with their four operations replaced. Each replacement records the
// options it was given and then returns a fixed answer or the error in fail_, so a test sees both
// what the command passed on and what it printed about the answer. No database is involved.
class TokenCommandsTest : public ::testing::Test {
 protected:
  struct Outcome {
    int code;
    std::string out, err;
  };

  Outcome Invoke(std::vector<std::string> args, config::EnvValues env = {}) {
    return InvokeIn(dir_.path(), std::move(args), std::move(env));
  }

  // The records are not cleared here: they grow over all calls of one test, so a test that counts
  // calls in a loop has to clear them itself.
  Outcome InvokeIn(const std::string& work_dir, std::vector<std::string> args, config::EnvValues env = {}) {
    StringWriter out, err;
    Options options;
    options.WorkDir = work_dir;
    options.Stdout = &out;
    options.Stderr = &err;
    options.LookupEnv = config::MapLookupEnv(std::move(env));
    options.CreateToken = [&](const Context&, const TokenCreateOptions& o) -> Result<localtoken::CreateResult> {
      // Recorded before the failure check, so an operation that is told to fail still counts as
      // called.
      created_.push_back(o);
      if (fail_) return Fail(*fail_);
      // Name, permission, file and target are echoed from the options, so the printed "Created"
      // and "Saved to" lines show the values the command really passed.
      return localtoken::CreateResult{{MakeToken(kID, o.Name, o.Permission.text()), kSecret}, o.WriteEnv, o.Target};
    };
    options.ListTokens = [&](const Context&, const TokenReadOptions& o) -> Result<std::vector<token::Token>> {
      listed_.push_back(o);
      if (fail_) return Fail(*fail_);
      return tokens_;
    };
    options.RevealToken = [&](const Context&, const TokenRevealOptions& o) -> Result<token::Revealed> {
      revealed_.push_back(o);
      if (fail_) return Fail(*fail_);
      return token::Revealed{MakeToken(kID, "site", "deploy"), kSecret};
    };
    // Reveal and revoke take the same options type; separate records keep a mix-up of the two from
    // going unnoticed.
    options.RevokeToken = [&](const Context&, const TokenRevealOptions& o) -> Result<token::Token> {
      revoked_.push_back(o);
      if (fail_) return Fail(*fail_);
      // The id is fixed whatever was asked for, so output is checked against kID and the request
      // against the recorded Identifier.
      return MakeToken(kID, "site", "deploy", kRevokedAt);
    };
    int code = rizuvuz::Run(Context::Background(), args, options);
    return {code, out.str(), err.str()};
  }

  // The sum over all four operations: zero means that the command stopped before any of them ran.
  size_t Calls() const { return created_.size() + listed_.size() + revealed_.size() + revoked_.size(); }
  std::string ConfigPath() const { return dir_ / "vira.yaml"; }
  std::string InitLine() const { return "Initialized local vira config " + ConfigPath() + "\n"; }

  TempDir dir_;
  // While set, each of the four operations returns a copy of this error after recording its call.
  std::optional<Error> fail_;
  std::vector<token::Token> tokens_;
  std::vector<TokenCreateOptions> created_;
  std::vector<TokenReadOptions> listed_;
  std::vector<TokenRevealOptions> revealed_, revoked_;
};

// Several cases break more than one rule, and the expected message shows which check comes first.
// With --permission missing, both file flags given and --force added, only the permission is
// reported. The order runs: permission present, permission valid, one file flag at most, --target
// without a file, file without --target, --force without a file.
TEST_F(TokenCommandsTest, UsageErrorsInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Filled only in the cases that use --write-config. Even "--write-config=" brings the notice,
    // although its empty value does not count as a file for the --target check.
    std::string out = "";
  } cases[] = {
      {{"create", "n"}, "--permission is required"},
      {{"create", "n", "--force", "--target", "x", "--write-env", "a", "--write-config", "b"},
       "--permission is required",
       kDeprecated},
      {{"create", "n", "--permission", "Admin", "--write-env", "a", "--write-config", "b"},
       "invalid token permission: must be deploy or admin",
       kDeprecated},
      {{"create", "n", "--permission="}, "invalid token permission: must be deploy or admin"},
      {{"create", "n", "--permission", "deploy", "--write-env", "a", "--write-config", "b", "--force"},
       "--write-env and --write-config cannot be used together",
       kDeprecated},
      {{"create", "n", "--permission", "deploy", "--target", "blog", "--force"}, "--target requires --write-env"},
      {{"create", "n", "--permission", "deploy", "--target", "blog", "--write-config="},
       "--target requires --write-env",
       kDeprecated},
      {{"create", "n", "--permission", "deploy", "--write-env", ".env"}, "--target is required with --write-env"},
      {{"create", "n", "--permission", "deploy", "--write-config", ".env", "--target="},
       "--target is required with --write-env",
       kDeprecated},
      {{"create", "n", "--permission", "deploy", "--force"}, "--force requires --write-env"},
      {{"create", "n", "--permission", "admin", "--config="}, "--config must not be empty"},
      {{"list", "--config", ""}, "--config must not be empty"},
      {{"reveal", "n", "--config="}, "--config must not be empty"},
      {{"revoke", "n", "--config="}, "--config must not be empty"},
      // The other token commands have no flags of their own.
      {{"list", "--permission", "admin"}, "unknown flag: --permission"},
      {{"revoke", "n", "--force"}, "unknown flag: --force"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"token"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Invoke(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "vira: " + c.message + "\n");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Calls(), 0u);
    EXPECT_FALSE(fs::exists(ConfigPath()));  // failed before touching anything
  }
}

// Only the "vira: " prefix is checked, as the wording belongs to the parser. What matters is code
// 2 and that no operation ran.
TEST_F(TokenCommandsTest, WrongArgumentCountIsTheParsersError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"token", "create", "--permission", "admin"},
                                        {"token", "list", "extra"},
                                        {"token", "reveal"},
                                        {"token", "revoke", "a", "b"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Invoke(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("vira: ", 0), 0u) << r.err;
    EXPECT_EQ(Calls(), 0u);
  }
}

TEST_F(TokenCommandsTest, CreatesPrivateConfigOnceAndAnnouncesIt) {
  for (mode_t mask : vira::testing::kUmasks) {
    SCOPED_TRACE(mask);
    // Each mask must start without a configuration, or the second round would test an existing
    // file. Removing a file that is not there is no error.
    fs::remove(ConfigPath());
    vira::testing::ScopedUmask umask(mask);

    Outcome first = Invoke({"token", "list"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, InitLine() + kHeader);
    // The whole file is compared: one quoted dataDir entry that names vira-data inside the working
    // directory by its full path.
    EXPECT_EQ(ReadFileText(ConfigPath()), "dataDir: \"" + (dir_ / "vira-data") + "\"\n");
    // The mode must be 0600 under each of the masks, so it may not depend on the one the caller
    // happens to have.
    if (vira::testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(ConfigPath()), 0600);
    }
    EXPECT_FALSE(fs::exists(dir_ / "vira-data"));  // the token service makes it, not the command
    ASSERT_EQ(listed_.size(), 1u);
    EXPECT_EQ(listed_[0].ConfigPath, ConfigPath());

    // The file now exists, so the announcement is gone and only the table is left.
    Outcome second = Invoke({"token", "list"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, kHeader);
    // Both calls were recorded; without this the check for exactly one call would fail under the
    // next mask.
    listed_.clear();
  }
}

// The file is made before the operation runs and stays when that fails, so the user has to be told
// of it either way. The announcement goes to standard output, the error to standard error.
TEST_F(TokenCommandsTest, AnnouncesCreatedConfigAlsoWhenTheOperationFails) {
  fail_ = Error("the first token must have admin permission");
  Outcome r = Invoke({"token", "create", "site", "--permission", "deploy"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, InitLine());
  EXPECT_EQ(r.err, "vira: the first token must have admin permission\n");
  EXPECT_TRUE(fs::is_regular_file(ConfigPath()));
}

TEST_F(TokenCommandsTest, CreatedConfigNamesItsDataDirectoryExactly) {
  // Quotes, backslashes and control characters in the directory must survive
  // the YAML round trip. Windows allows none of the first three in a name
  // (a backslash separates), so it tests the others.
  for (std::string name : {"plain", "quo\"te", "back\\slash", "tab\tand\x01", "c1\xc2\x80\xc2\x9f", "del\x7f",
                           "bom\xef\xbb\xbf", "nel\xc2\x85ls\xe2\x80\xa8"}) {
    SCOPED_TRACE(name);
    if (kWindows && name.find_first_of("\"\\\t\x01") != std::string::npos) continue;
    std::string work = dir_ / name;
    fs::create_directory(vira::testing::FsPath(work));
    // Run for its side effect: the directory has no vira.yaml, so the command writes one that must
    // name this directory.
    Outcome r = InvokeIn(work, {"token", "list"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Read back with the program's own configuration reader. A character written without its
    // escape shows up as a parse error or as a different path; the last name, for example, holds
    // U+0085 and U+2028, which YAML 1.1 takes for line breaks.
    auto cfg = config::ResolveVIRA(work + "/vira.yaml", config::MapLookupEnv({}));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->DataDir, work + "/vira-data");
  }
}

TEST_F(TokenCommandsTest, ConcurrentCommandsCreateTheConfigOnce) {
  constexpr int kRacers = 8;
  // Preset to a failure, so a slot that no thread filled cannot pass for a success.
  std::vector<Result<LocalConfig>> results(kRacers, Fail(Error("not run")));
  {
    // The inner scope matters: the jthreads join when the vector is destroyed, so the results are
    // read only after the last thread has finished.
    std::vector<std::jthread> racers;
    // Each thread writes its own element, which needs no lock. The index is captured by value
    // because the loop goes on changing it.
    for (int i = 0; i < kRacers; ++i) racers.emplace_back([&, i] { results[i] = ensureLocalTokenConfig(dir_.path()); });
  }
  int created = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, ConfigPath());
    // Adds 1 for the call that made the file and 0 for one that found it, so a sum of 1 means a
    // single winner among the eight.
    created += r->created;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ReadFileText(ConfigPath()), "dataDir: \"" + (dir_ / "vira-data") + "\"\n");
}

// Where a token command's configuration comes from, and what it refuses.
struct ConfigPathCase {
  std::string name;
  // May be null when the directory needs nothing in it.
  std::function<void(const TempDir&)> prepare;
  std::vector<std::string> flags;
  config::EnvValues env;
  int code;
  // Compared only when code is 0; in a failing case no operation runs that could see a path.
  std::string config_path;  // what the operation sees ("@" is the directory)
  std::string err;          // "@" is the directory
};

// Adds a check that puts one configuration source through all four token commands, as they must
// agree on where the file is. It uses the inherited records but takes the directory from the
// caller, not the fixture's own.
class ConfigPathTest : public TokenCommandsTest {
 protected:
  // Runs each token command in a fresh directory that c.prepare set up.
  void Expect(const ConfigPathCase& c, const TempDir& dir) {
    // Taken after the preparation, so a later difference is the command's doing. As nothing may
    // change, the four commands can share one directory without affecting each other.
    auto before = vira::testing::ListDir(dir.path());
    for (std::string command : {"list", "reveal", "revoke", "create"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args = {"token", command};
      if (command != "list") args.push_back("site");
      if (command == "create") args.insert(args.end(), {"--permission", "admin"});
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      // Start from empty records, so that the count of one below, and the choice of the record to
      // read, concern this command alone.
      created_.clear(), listed_.clear(), revealed_.clear(), revoked_.clear();

      Outcome r = InvokeIn(dir.path(), args, c.env);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.err, dir.Expand(c.err));
      EXPECT_EQ(r.out.find("Initialized"), std::string::npos) << r.out;
      EXPECT_EQ(vira::testing::ListDir(dir.path()), before);  // nothing created
      if (c.code != 0) {
        EXPECT_EQ(Calls(), 0u);
        EXPECT_EQ(r.out, "");
        continue;
      }
      ASSERT_EQ(Calls(), 1u);
      // Exactly one call was recorded, so at most one of these is filled; when the first three are
      // empty it has to be the one from create.
      std::string seen = !listed_.empty()     ? listed_[0].ConfigPath
                         : !revealed_.empty() ? revealed_[0].ConfigPath
                         : !revoked_.empty()  ? revoked_[0].ConfigPath
                                              : created_[0].ConfigPath;
      EXPECT_EQ(seen, dir.Expand(c.config_path));
    }
  }
};

// The flag wins over the variable, and the variable over vira.yaml in the working directory. A
// variable that is set but blank does not fall back to the file: it is an error even when a
// vira.yaml is there. Paths from a flag or variable are passed on without creating anything, and a
// doubled slash is cleaned, so /srv/vira//vira.yaml arrives as /srv/vira/vira.yaml.
TEST_F(ConfigPathTest, Sources) {
  const ConfigPathCase cases[] = {
      {"existing file",
       [](const TempDir& d) { WriteFileText(d / "vira.yaml", "dataDir: /x\n"); },
       {},
       {},
       0,
       "@/vira.yaml",
       ""},
      {"flag", nullptr, {"--config", "/etc/other.yaml"}, {}, 0, "/etc/other.yaml", ""},
      {"flag beats variable",
       nullptr,
       {"--config=/a/b.yaml"},
       {{"ROZAZEZ_VIRA_CONFIG", "/c/d.yaml"}},
       0,
       "/a/b.yaml",
       ""},
      {"variable", nullptr, {}, {{"ROZAZEZ_VIRA_CONFIG", "/srv/vira//vira.yaml"}}, 0, "/srv/vira/vira.yaml", ""},
      {"variable in .env",
       [](const TempDir& d) { WriteFileText(d / ".env", "ROZAZEZ_VIRA_CONFIG=/from/env.yaml\n"); },
       {},
       {},
       0,
       "/from/env.yaml",
       ""},
      {"blank variable beats vira.yaml",
       [](const TempDir& d) { WriteFileText(d / "vira.yaml", "dataDir: /x\n"); },
       {},
       {{"ROZAZEZ_VIRA_CONFIG", " "}},
       1,
       "",
       "vira: ROZAZEZ_VIRA_CONFIG is set but empty\n"},
      {"empty variable",
       nullptr,
       {},
       {{"ROZAZEZ_VIRA_CONFIG", ""}},
       1,
       "",
       "vira: ROZAZEZ_VIRA_CONFIG is set but empty\n"},
      {"directory",
       [](const TempDir& d) { fs::create_directory(d / "vira.yaml"); },
       {},
       {},
       1,
       "",
       "vira: @/vira.yaml must be a regular file\n"},
  };
  for (const ConfigPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Calling an empty std::function throws, hence the test for null.
    if (c.prepare) c.prepare(dir);
    Expect(c, dir);
  }
}

// A vira.yaml that is a symbolic link is refused, whether or not its target
// exists.
TEST_F(ConfigPathTest, LinksAreRefused) {
  struct Case {
    std::string name;
    std::string target;  // in the directory
    bool target_exists;
  } cases[] = {{"symbolic link", "real.yaml", true}, {"dangling link", "missing.yaml", false}};
  for (const Case& link : cases) {
    SCOPED_TRACE(link.name);
    TempDir dir;
    // For the dangling link the target stays missing. A command that wrote its default
    // configuration through the link would create it, and the comparison of the directory listings
    // would show that.
    if (link.target_exists) {
      ASSERT_TRUE(WriteFileText(dir / link.target, "dataDir: /x\n"));
    }
    if (auto reason = vira::testing::MakeSymlinkOrSkipReason(dir / link.target, dir / "vira.yaml"))
      GTEST_SKIP() << *reason;
    Expect({link.name, nullptr, {}, {}, 1, "", "vira: @/vira.yaml must be a regular file\n"}, dir);
  }
}

// vira.yaml is written first, so that no "Initialized" line mixes with the output compared below.
TEST_F(TokenCommandsTest, CreatePassesItsFlags) {
  WriteFileText(ConfigPath(), "dataDir: /x\n");
  struct Case {
    std::vector<std::string> flags;
    // ConfigPath is left empty in the table and not compared with it; the test checks it against
    // the fixture's path instead.
    TokenCreateOptions want;  // "@" in WriteEnv is the directory; kAbs is absolute
    std::string out;          // after the deprecation notice, if any
  } cases[] = {
      {{"--permission", "admin"}, {"", "site", token::kAdmin, "", "", false}, ""},
      {{"--permission", "deploy", "--write-env", ".env", "--target", "blog"},
       {"", "site", token::kDeploy, "@/.env", "blog", false},
       "Saved to @/.env for target blog\n"},
      {{"--permission", "deploy", "--write-env", "sub/../proj.env", "--target", "Blog", "--force"},
       {"", "site", token::kDeploy, "@/proj.env", "Blog", true},
       "Saved to @/proj.env for target Blog\n"},
      {{"--permission", "deploy", "--write-env", kAbs + "/.env", "--target", "b", "--force=false"},
       {"", "site", token::kDeploy, kAbs + "/.env", "b", false},
       "Saved to " + kAbs + "/.env for target b\n"},
      {{"--permission", "deploy", "--write-config", kAbs + "/.env", "--target", "b"},
       {"", "site", token::kDeploy, kAbs + "/.env", "b", false},
       "Saved to " + kAbs + "/.env for target b\n"},
      {{"--permission", "deploy", "--write-env", kAbs + "/.env", "--write-config=", "--target", "b"},
       {"", "site", token::kDeploy, kAbs + "/.env", "b", false},
       "Saved to " + kAbs + "/.env for target b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    created_.clear();
    std::vector<std::string> args = {"token", "create", "site"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = Invoke(args);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(created_.size(), 1u);
    const TokenCreateOptions& got = created_[0];
    EXPECT_EQ(got.ConfigPath, ConfigPath());
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Permission, c.want.Permission);
    EXPECT_EQ(got.WriteEnv, dir_.Expand(c.want.WriteEnv));
    EXPECT_EQ(got.Target, c.want.Target);
    EXPECT_EQ(got.Force, c.want.Force);

    // Matches the prefix, so "--write-config=" counts too. Its empty value does not clash with
    // --write-env, which supplies the path, but the notice is still due.
    bool deprecated =
        std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--write-config"); });
    // The order is part of the check: notice, created line, saved line if a file was named, and
    // the secret last.
    std::string want = std::string(deprecated ? kDeprecated : "") + "Created token " + kID + " (" +
                       c.want.Permission.text() + ")\n" + dir_.Expand(c.out) + "Token: " + kSecret + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TokenCommandsTest, ReadCommandsPrintFixedFormats) {
  WriteFileText(ConfigPath(), "dataDir: /x\n");
  // Deliberately not in order of id or name: the table must keep the order in which the operation
  // returned the tokens.
  tokens_ = {MakeToken("tok_bbbb", "site", "deploy"), MakeToken("tok_aaaa", "admin one", "admin", kRevokedAt)};
  const std::string list = kHeader +
                           "tok_bbbb\tsite\tdeploy\tactive\t2026-11-12T23:30:05Z\t-\n"
                           "tok_aaaa\tadmin one\tadmin\trevoked\t2026-11-12T23:30:05Z\t2026-11-13T01:02:03Z\n";
  // POSIX rules rather than zone names: Windows' C runtime reads only those.
  for (const char* zone : {"UTC0", "JST-9", "PST8PDT"}) {
    SCOPED_TRACE(zone);
    // JST-9 is nine hours ahead of UTC, so local time would turn the creation time
    // 2026-11-12T23:30:05 into 2026-11-13T08:30:05. The expected text is the same for all three
    // zones.
    vira::testing::ScopedTimeZone tz(zone);
    Outcome r = Invoke({"token", "list"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, list);
  }

  tokens_.clear();
  EXPECT_EQ(Invoke({"token", "list"}).out, kHeader);

  Outcome reveal = Invoke({"token", "reveal", "site"});
  ASSERT_EQ(reveal.code, 0) << reveal.err;
  // The secret and a newline are the whole output, with no label as in create.
  EXPECT_EQ(reveal.out, kSecret + "\n");
  ASSERT_EQ(revealed_.size(), 1u);
  EXPECT_EQ(revealed_[0].Identifier, "site");

  Outcome revoke = Invoke({"token", "revoke", kID});
  ASSERT_EQ(revoke.code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked token " + kID + " (deploy)\n");
  ASSERT_EQ(revoked_.size(), 1u);
  // The identifier is handed on as typed, here an id and above a name; the command does not have
  // to know which it is.
  EXPECT_EQ(revoked_[0].Identifier, kID);
  EXPECT_EQ(revoked_[0].ConfigPath, ConfigPath());
}

// The same error is given to all four commands, and its "revoke token" text must come out
// unchanged even from list: the commands put only "vira: " before it. The existing vira.yaml keeps
// standard output empty.
TEST_F(TokenCommandsTest, OperationFailuresAreRuntimeErrors) {
  WriteFileText(ConfigPath(), "dataDir: /x\n");
  fail_ = Errorf("revoke token: {}", Error("token not found"));
  for (std::vector<std::string> args : {std::vector<std::string>{"token", "create", "n", "--permission", "admin"},
                                        {"token", "list"},
                                        {"token", "reveal", "n"},
                                        {"token", "revoke", "tok_missing"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Invoke(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vira: revoke token: token not found\n");
    EXPECT_EQ(r.out, "");
  }
}

// The flag is left out of the help but still works, as the cases that pass it to create show.
TEST_F(TokenCommandsTest, CreateHelpHidesTheDeprecatedFlag) {
  Outcome r = Invoke({"token", "create", "--help"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* text :
       {"--permission", "token permission: deploy or admin", "--write-env", "project .env file to receive the token",
        "--target", "target name in the project .env", "--force", "replace an existing target token"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(r.out.find("--write-config"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vira::rizuvuz
