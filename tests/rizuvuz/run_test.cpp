/*
 * Drives the vira command line in process and checks the exit code, both output streams and the
 * options that reach a recording serve operation. The fixture builds new writers, options and
 * environment for each call, so calls in one test share only the files in its temporary directory.
 * A test therefore writes vira.yaml or .env before the call that should see it. The expected codes
 * split failures in two: 2 for bad usage or an unusable .env, 1 for a command that got as far as
 * running and failed. The last test works without the fixture and checks that an error keeps its
 * code when wrapped.
 */
#include "rizuvuz/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/env.h"
#include "rizuvuz/errors.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vira::rizuvuz {
namespace {

class RunTest : public ::testing::Test {
 protected:
  struct Outcome {
    int code;
    std::string out, err;
    // Empty unless the replaced serve operation ran, which tells arguments refused by the parser
    // from a command that reached its work.
    std::optional<ServeOptions> served;
  };

  // An empty work_dir selects the fixture's directory. Variables come from env through LookupEnv,
  // so a test has to pass in what the command should find there.
  Outcome Invoke(std::vector<std::string> args, config::EnvValues env = {}, std::string work_dir = "") {
    StringWriter out, err;
    Options options;
    options.WorkDir = work_dir.empty() ? dir_.path() : work_dir;
    options.Stdout = &out;
    options.Stderr = &err;
    options.LookupEnv = config::MapLookupEnv(std::move(env));
    options.Version = "0.2.0";
    options.Commit = "0123456789012345678901234567890123456789";
    options.BuildDate = "2026-11-12T12:55:22Z";
    std::optional<ServeOptions> served;
    // Keeps a copy of the options, because the writers and everything else captured by reference
    // here end with this call. Returning Ok makes a serve command that gets this far exit with 0.
    options.Serve = [&](const Context&, const ServeOptions& s) -> Result<void> {
      served = s;
      return Ok();
    };
    int code = rizuvuz::Run(Context::Background(), args, options);
    return {code, out.str(), err.str(), served};
  }

  // A failed ASSERT in a helper returns from the helper alone; the calling test goes on and fails
  // later for want of the file.
  void WriteConfig(const std::string& text = "dataDir: /tmp/x\n") {
    ASSERT_TRUE(vira::testing::WriteFileText(dir_ / "vira.yaml", text));
  }

  vira::testing::TempDir dir_;
};

TEST_F(RunTest, HelpAndVersion) {
  auto root = Invoke({});
  EXPECT_EQ(root.code, 0);
  EXPECT_NE(root.out.find("Manage Rozazez releases and assets"), std::string::npos);
  EXPECT_EQ(root.err, "");

  auto token = Invoke({"token"});
  EXPECT_EQ(token.code, 0);
  EXPECT_NE(token.out.find("create"), std::string::npos);

  auto help = Invoke({"help", "token"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Manage tokens in the local vira database"), std::string::npos);

  // The build date goes in as 2026-11-12T12:55:22Z and must come out with a blank for the T and
  // +00:00 for the Z.
  const std::string version =
      "Version: 0.2.0\nCommit: 0123456789012345678901234567890123456789\nBuild Time: 2026-11-12 12:55:22 +00:00\n";
  for (const char* flag : {"-v", "--version"}) {
    auto v = Invoke({flag});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, version);
  }
}

// "vira help <command...>" and "<command...> --help" print the same text,
// whose usage line names the whole command and what it takes; "vira help"
// alone is the root's help.
TEST_F(RunTest, HelpShowsTheWholeCommandInItsUsageLine) {
  struct Case {
    std::vector<std::string> command;
    std::string usage;
  } cases[] = {
      {{}, "Usage: vira <command> [OPTIONS]"},
      {{"serve"}, "Usage: vira serve [OPTIONS]"},
      {{"token"}, "Usage: vira token <command> [OPTIONS]"},
      {{"token", "create"},
       "Usage: vira token create <name> --permission deploy|admin [--write-env <file> --target <target> [--force]] "
       "[OPTIONS]"},
      {{"token", "reveal"}, "Usage: vira token reveal <id|name> [OPTIONS]"},
      {{"help"}, "Usage: vira help [command...] [OPTIONS]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    // For {"token", "create"} this yields "help token create" and "token create --help"; for the
    // empty command, "help" and "--help".
    std::vector<std::string> help_args = {"help"}, flag_args = c.command;
    help_args.insert(help_args.end(), c.command.begin(), c.command.end());
    flag_args.push_back("--help");
    auto by_command = Invoke(help_args);
    auto by_flag = Invoke(flag_args);
    EXPECT_EQ(by_command.code, 0);
    EXPECT_EQ(by_flag.code, 0);
    EXPECT_EQ(by_command.err + by_flag.err, "");
    EXPECT_EQ(by_command.out, by_flag.out);
    // The newlines on both sides make this a match of the whole line, so extra words after the
    // expected usage fail too.
    EXPECT_NE(by_flag.out.find("\n" + c.usage + "\n"), std::string::npos) << by_flag.out;
  }
}

// vira.yaml is in place, so a failure here comes from the arguments and not from a missing
// configuration.
TEST_F(RunTest, UsageAndParserErrors) {
  WriteConfig();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact line, or empty to check only the prefix
  } cases[] = {
      {{"frobnicate"}, 2, "vira: unexpected arguments: [frobnicate]\n"},
      {{"frobnicate", "now"}, 2, "vira: unexpected arguments: [frobnicate now]\n"},
      {{"--config", "", "serve"}, 2, "vira: --config must not be empty\n"},
      {{"serve", "--config="}, 2, "vira: --config must not be empty\n"},
      {{"serve", "--bogus"}, 2, "vira: unknown flag: --bogus\n"},
      {{"serve", "--version"}, 2, "vira: unknown flag: --version\n"},
      {{"serve", "--keep-releases", "x"}, 2, ""},
      {{"serve", "extra"}, 2, ""},
      {{"token", "create"}, 2, ""},
      {{"token", "reveal", "a", "b"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Invoke(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_FALSE(r.served.has_value());
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      // rfind from position 0 can match only at the start, so this is a prefix test. Together with
      // the newline count it holds the parser's message to a single line without fixing its
      // wording.
      EXPECT_EQ(r.err.rfind("vira: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
}

// Absent and empty must stay apart: an optional without a value leaves the setting alone, while
// "--http-addr" with an empty string or "--keep-releases 0" is an override that carries "" or 0.
TEST_F(RunTest, ServeOverridesPresentOnlyWhenGiven) {
  WriteConfig();
  auto bare = Invoke({"serve"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  ASSERT_TRUE(bare.served);
  EXPECT_EQ(bare.served->ConfigPath, dir_ / "vira.yaml");
  EXPECT_FALSE(bare.served->HTTPAddr);
  EXPECT_FALSE(bare.served->DataDir);
  EXPECT_FALSE(bare.served->KeepReleases);

  auto all = Invoke({"serve", "--http-addr", "", "--data-dir=/srv/v", "--keep-releases", "0"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.served->HTTPAddr, std::optional<std::string>(""));
  EXPECT_EQ(all.served->DataDir, std::optional<std::string>("/srv/v"));
  EXPECT_EQ(all.served->KeepReleases, std::optional<int64_t>(0));
}

// The arguments are valid, so the missing file shows up only when the command runs, and the code
// is 1 instead of 2.
TEST_F(RunTest, ServeFailureIsRuntimeError) {
  auto r = Invoke({"serve"});  // no vira.yaml here
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("vira: vira configuration path is required", 0), 0u) << r.err;
}

// The .env is loaded before the arguments are acted on, so even --version and the bare command,
// which otherwise print and exit with 0, stop with code 2 and no output.
TEST_F(RunTest, EnvFileThatIsALinkStopsEveryCommand) {
  WriteConfig();
  if (auto reason = vira::testing::MakeSymlinkOrSkipReason("/etc/hostname", dir_ / ".env")) GTEST_SKIP() << *reason;
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"serve"}, {}}) {
    auto r = Invoke(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "vira: load .env: env file " + (dir_ / ".env") + " must not be a symbolic link\n");
    EXPECT_EQ(r.out, "");
  }
}

// The client commands read the .env of the directory they run in, never one
// further up, and the .env beside an ancestor vira.yaml (the service's) moves
// neither their cache nor their temporary files.
TEST_F(RunTest, ClientCommandsReadNoEnvFileAboveTheProject) {
  WriteConfig();
  const std::string blog = dir_ / "work/blog";
  std::filesystem::create_directories(dir_ / "planted-cache");
  std::filesystem::create_directories(blog + "/public");
  ASSERT_TRUE(vira::testing::WriteFileText(blog + "/public/index.html", "<h1>home</h1>"));
  // Planted above the project: the URL of a listener, and the client's cache
  // and temporary directories.
  ASSERT_TRUE(vira::testing::WriteFileText(
      dir_ / ".env", "ROZAZEZ_VIRA_URL=http://127.0.0.1:1\nXDG_CACHE_HOME=" + (dir_ / "planted-cache") +
                         "\nTMPDIR=" + (dir_ / "planted-tmp") + "\n"));
  // Passed as a process variable, so that the .env files in this test differ only in what they say
  // about the URL and the directories.
  const config::EnvValues process{{"ROZAZEZ_RAZ_TOKEN_BLOG", "vir_secret"}};

  auto listed = Invoke({"releases", "list", "--target", "blog"}, process, blog);
  // The planted .env would have supplied a URL. Being told that none was given proves it was not
  // read.
  EXPECT_EQ(listed.code, 2);
  EXPECT_EQ(listed.err, "vira: the service URL is required: --url or ROZAZEZ_VIRA_URL\n");

  const std::string commit(40, 'a');
  // The URL comes from a flag here, which takes the command past the check above and on to the
  // work that could touch a cache or temporary directory.
  auto deployed = Invoke({"deploy", "public", "--target", "blog", "--url", "http://127.0.0.1:1", "--commit", commit,
                          "--theme", "main=" + commit},
                         process, blog);
  EXPECT_EQ(deployed.code, 1);
  EXPECT_TRUE(deployed.err.starts_with("vira: deploy: ")) << deployed.err;
  EXPECT_EQ(deployed.err.find("planted"), std::string::npos) << deployed.err;
  // planted-cache was created beforehand, so a client that took XDG_CACHE_HOME from the planted
  // file could have made its vira directory there.
  EXPECT_FALSE(vira::testing::PathExists(dir_ / "planted-cache/vira"));

  // The .env of the directory it runs in is read.
  ASSERT_TRUE(vira::testing::WriteFileText(blog + "/.env", "ROZAZEZ_VIRA_URL=http://127.0.0.1:1\n"));
  // The same command as before, now with a .env of its own: the code moves from 2 to 1 because the
  // URL is found and the connection to it fails.
  listed = Invoke({"releases", "list", "--target", "blog"}, process, blog);
  EXPECT_EQ(listed.code, 1);
  EXPECT_TRUE(listed.err.starts_with("vira: list releases: connect 127.0.0.1:1: ")) << listed.err;
}

// The outer message reads "serve: database is locked", yet the lookup must give back the inner
// message and its code 1. The storage object stays alive while the result is read, since the
// returned pointer may refer to it. An error without an exit code inside yields null, not a
// default.
TEST(ExitError, InnerCodeAndMessageSurviveWrapping) {
  Error inner = runtimeError("database is locked");
  Error outer = Errorf("serve: {}", inner);
  Error storage("");
  const Error* found = FindExitError(outer, &storage);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message(), "database is locked");
  EXPECT_EQ(found->detail<exitError>()->code, 1);
  EXPECT_EQ(FindExitError(Error("plain"), &storage), nullptr);
}

}  // namespace
}  // namespace vira::rizuvuz
