/*
 * Checks how a command finds and reads its .env file and combines it with the process environment.
 * ResolveEnvFilePath picks the path, from a naming variable or by climbing from the work directory
 * to a marker file; LoadEnvFile then reads that path under its size and file-type rules, and
 * ParseDotenv decodes the text. LoadCommandEnv joins these steps and puts the file's values behind
 * the base lookup. The tests build real directory trees in a TempDir and compare whole error
 * messages, so a change of wording fails here too.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/internal/dotenv.h"
#include "testing.h"

namespace vira::config {
namespace {

using testing::TempDir;
using testing::WriteFile;
using vira::testing::HostAbs;

const std::vector<std::string> kMarkers = {"vira.yaml"};

// Turns a fixed map into a lookup, so the tests do not depend on the variables of the process that
// runs them.
LookupEnv Env(EnvValues values) { return MapLookupEnv(std::move(values)); }

// --- lookup and MergeLookupEnv ---

TEST(Lookup, AbsentLookupFindsNothing) {
  EXPECT_EQ(lookup(nullptr, "A"), std::nullopt);
  // A variable set to the empty string is found, unlike one that is absent; the merge below relies
  // on this difference.
  EXPECT_EQ(lookup(Env({{"A", ""}}), "A"), "");
}

TEST(MergeLookupEnv, BaseWinsThenFile) {
  LookupEnv merged =
      MergeLookupEnv(Env({{"A", "process"}, {"EMPTY", ""}}), {{"A", "file"}, {"B", "file"}, {"EMPTY", "file"}});
  EXPECT_EQ(merged("A"), "process");
  EXPECT_EQ(merged("B"), "file");
  EXPECT_EQ(merged("EMPTY"), "");  // an empty process value hides the file's
  EXPECT_EQ(merged("C"), std::nullopt);
  // A null base counts as an environment without variables, so the file's values show through.
  EXPECT_EQ(MergeLookupEnv(nullptr, {{"B", "file"}})("B"), "file");
  EXPECT_EQ(MergeLookupEnv(nullptr, {})("B"), std::nullopt);
}

// --- ResolveEnvFilePath ---

TEST(ResolveEnvFilePath, NamingVariable) {
  struct Case {
    std::string value;
    std::string want;   // the path, when no error
    std::string error;  // the message, when an error
  };
  const Case cases[] = {
      {"", "", "ROZAZEZ_VIRA_ENV_FILE is set but empty"},
      {" \t", "", "ROZAZEZ_VIRA_ENV_FILE is set but empty"},
      {"relative/.env", "", "ROZAZEZ_VIRA_ENV_FILE must be an absolute path"},
      {" " + HostAbs("/abs/.env"), "", "ROZAZEZ_VIRA_ENV_FILE must be an absolute path"},  // untrimmed
      {HostAbs("/does/not//exist/../x.env"), HostAbs("/does/not/x.env"), ""},
  };
  // A value of blanks alone counts as empty, yet a path with a leading blank is not trimmed and so
  // is not absolute. The last path is cleaned as text, without touching the disk: the double slash
  // collapses and "exist/.." cancels out, which leaves /does/not/x.env.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ResolveEnvFilePath("/", "ROZAZEZ_VIRA_ENV_FILE", kMarkers, Env({{"ROZAZEZ_VIRA_ENV_FILE", c.value}}));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The first search climbs three levels from a/b/c to the project directory, the second finds the
// marker where it starts. The result is the .env path beside the marker, though no such file
// exists in this tree.
TEST(ResolveEnvFilePath, NearestMarkerAtOrAboveWorkDir) {
  TempDir tmp;
  WriteFile(tmp / "project/vira.yaml", "dataDir: /srv/vira\n");
  std::filesystem::create_directories(tmp / "project/a/b/c");
  auto got = ResolveEnvFilePath(tmp / "project/a/b/c", "ROZAZEZ_VIRA_ENV_FILE", kMarkers, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "project/.env");

  got = ResolveEnvFilePath(tmp / "project", "ROZAZEZ_VIRA_ENV_FILE", kMarkers, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "project/.env");
}

TEST(ResolveEnvFilePath, NoMarkerGivesWorkDir) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "a/b");
  // The search also climbs above the temporary directory, so the marker has a name unlikely to
  // exist there. The trailing slash of the work directory must not show up as a double slash in
  // the result.
  auto got = ResolveEnvFilePath(tmp / "a/b/", "ROZAZEZ_VIRA_ENV_FILE", {"no-such-marker-xyz"}, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "a/b/.env");
}

// The search meets mid/vira.yaml first, but that is a directory, so it climbs on to the regular
// file in root.
TEST(ResolveEnvFilePath, DirectoryMarkerDoesNotStop) {
  TempDir tmp;
  WriteFile(tmp / "root/vira.yaml", "");
  std::filesystem::create_directories(tmp / "root/mid/vira.yaml");  // a directory
  std::filesystem::create_directories(tmp / "root/mid/low");
  auto got = ResolveEnvFilePath(tmp / "root/mid/low", "X", kMarkers, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "root/.env");
}

// Markers are inspected through links. The link's target is itself a marker two levels up, so a
// search that passed over the link would answer root/.env instead of root/mid/low/.env.
TEST(ResolveEnvFilePath, LinkToAFileMarkerStops) {
  TempDir tmp;
  if (auto reason = testing::WriteFileAndLink(tmp / "root/vira.yaml", "", tmp / "root/mid/low/vira.yaml"))
    GTEST_SKIP() << *reason;
  auto got = ResolveEnvFilePath(tmp / "root/mid/low", "X", kMarkers, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "root/mid/low/.env");
}

// Neither name exists in sub, and top holds only the second one, so a later entry of the list is
// enough to stop the climb.
TEST(ResolveEnvFilePath, MarkersInListOrder) {
  TempDir tmp;
  WriteFile(tmp / "top/second.yaml", "");
  std::filesystem::create_directories(tmp / "top/sub");
  auto got = ResolveEnvFilePath(tmp / "top/sub", "X", {"first.yaml", "second.yaml"}, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "top/.env");
}

// A work directory that names a regular file is replaced by the directory holding it, so the
// answer is dir/.env and not a path below the file.
TEST(ResolveEnvFilePath, FileAsWorkDirStartsAtItsParent) {
  TempDir tmp;
  WriteFile(tmp / "dir/file.txt", "");
  auto got = ResolveEnvFilePath(tmp / "dir/file.txt", "X", {"no-such-marker-xyz"}, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "dir/.env");
}

TEST(ResolveEnvFilePath, Failures) {
  TempDir tmp;
  // The start of the search must exist; only the markers looked for on the way up may be absent.
  auto got = ResolveEnvFilePath(tmp / "missing", "X", kMarkers, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "inspect env file search path: stat " + (tmp / "missing") + ": no such file or directory");

  // A marker path that cannot be inspected for another reason than absence.
  // Windows reports a path below a file missing, so the search goes on.
  WriteFile(tmp / "plain", "");
  // "plain" is a regular file, so looking below it fails with "not a directory". Such an error
  // ends the search, where plain absence would let it climb on.
  got = ResolveEnvFilePath(tmp.path(), "X", {"plain/vira.yaml"}, nullptr);
  if (vira::testing::kWindows) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tmp / ".env");
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "inspect " + (tmp / "plain/vira.yaml") + ": stat " + (tmp / "plain/vira.yaml") + ": not a directory");
}

TEST(ResolveEnvFilePath, EmptyWorkDirIsCurrentDirectory) {
  TempDir tmp;
  WriteFile(tmp / "vira.yaml", "");
  const std::string old = vira::testing::CurrentDir();
  vira::testing::ChangeDir(tmp.path());
  auto got = ResolveEnvFilePath("", "X", kMarkers, nullptr);
  // The current directory belongs to the whole process. It is restored before the assertions,
  // because a failed ASSERT returns at once and would leave later tests in the temporary
  // directory.
  vira::testing::ChangeDir(old);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / ".env");
}

// --- LoadEnvFile ---

TEST(LoadEnvFile, MissingFileIsEmpty) {
  TempDir tmp;
  auto got = LoadEnvFile(tmp / ".env");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

// Comments and empty lines are skipped, "export" is dropped, and the last definition wins: A is 1
// first and 3 in the end.
TEST(LoadEnvFile, ReadsValues) {
  TempDir tmp;
  WriteFile(tmp / ".env", "# comment\n\nexport A=1\nB=two-2_x\nA=3\n");
  auto got = LoadEnvFile(tmp / ".env");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (EnvValues{{"A", "3"}, {"B", "two-2_x"}}));
}

// The env file itself may not be a link, even to a readable file, whereas a marker may be one.
TEST(LoadEnvFile, RefusesALink) {
  TempDir tmp;
  if (auto reason = testing::WriteFileAndLink(tmp / "real.env", "A=1\n", tmp / "link.env")) GTEST_SKIP() << *reason;
  auto got = LoadEnvFile(tmp / "link.env");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env file " + (tmp / "link.env") + " must not be a symbolic link");
}

TEST(LoadEnvFile, Refusals) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "dir.env");
  WriteFile(tmp / "bad.env", "A=1\nnot a line\n");

  auto got = LoadEnvFile(tmp / "dir.env");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env file " + (tmp / "dir.env") + " is not a regular file");

  // The reader takes "not" as the variable name, up to the first blank, and then misses the "=".
  // The count starts at 1 and includes the good line before it.
  got = LoadEnvFile(tmp / "bad.env");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode env file " + (tmp / "bad.env") + ": line 2: expected \"=\" after not");

  WriteFile(tmp / "under/x", "");
  got = LoadEnvFile(tmp / "under/x/.env");  // a file where a directory should be
  if (vira::testing::kWindows) {            // which Windows reports as a missing file
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "inspect env file: lstat " + (tmp / "under/x/.env") + ": not a directory");
}

TEST(LoadEnvFile, SizeLimit) {
  TempDir tmp;
  std::string line = "A=";
  // The fill is the limit less 2 bytes for "A=" and 1 for the line end, 1048573 in all, so the
  // file is exactly 1048576 bytes and the value 3 bytes shorter.
  std::string at_limit = line + std::string(1048576 - line.size() - 1, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), 1048576u);
  WriteFile(tmp / "ok.env", at_limit);
  auto got = LoadEnvFile(tmp / "ok.env");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at("A").size(), 1048576u - 3);

  // One more line end makes 1048577 bytes. The text would still decode, so the size alone causes
  // the refusal.
  WriteFile(tmp / "big.env", at_limit + "\n");
  got = LoadEnvFile(tmp / "big.env");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env file " + (tmp / "big.env") + " exceeds 1048576 bytes");
}

// --- LoadCommandEnv ---

TEST(LoadCommandEnv, MergesProjectEnvBehindBase) {
  TempDir tmp;
  WriteFile(tmp / "p/vira.yaml", "");
  WriteFile(tmp / "p/.env",
            "ROZAZEZ_VIRA_DATA_DIR=/from/file\nROZAZEZ_VIRA_HTTP_ADDR=1.2.3.4:1\n"
            "ROZAZEZ_VIRA_ENV_FILE=/elsewhere/.env\n");
  std::filesystem::create_directories(tmp / "p/sub");
  // The base does not hold the naming variable, so the marker decides the path. HTTP_ADDR is in
  // both places and the base wins; DATA_DIR is only in the file and shows through.
  auto got =
      LoadCommandEnv(tmp / "p/sub", "ROZAZEZ_VIRA_ENV_FILE", kMarkers, Env({{"ROZAZEZ_VIRA_HTTP_ADDR", "0.0.0.0:80"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, tmp / "p/.env");  // the file's own naming line has no effect
  EXPECT_EQ(got->Lookup("ROZAZEZ_VIRA_HTTP_ADDR"), "0.0.0.0:80");
  EXPECT_EQ(got->Lookup("ROZAZEZ_VIRA_DATA_DIR"), "/from/file");
  EXPECT_EQ(got->Lookup("ROZAZEZ_VIRA_ENV_FILE"), "/elsewhere/.env");
  EXPECT_EQ(got->Lookup("NOPE"), std::nullopt);
}

// A named file need not exist: it gives no values and no error, Path still reports it, and the
// base stays readable.
TEST(LoadCommandEnv, NamedFileThatDoesNotExistIsEmpty) {
  TempDir tmp;
  auto got = LoadCommandEnv(tmp.path(), "ROZAZEZ_VIRA_ENV_FILE", kMarkers,
                            Env({{"ROZAZEZ_VIRA_ENV_FILE", tmp / "none.env"}, {"A", "1"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, tmp / "none.env");
  EXPECT_EQ(got->Lookup("A"), "1");
}

TEST(LoadCommandEnv, Failures) {
  TempDir tmp;
  WriteFile(tmp / "vira.yaml", "");
  WriteFile(tmp / ".env", "1BAD=x\n");
  // The starting text shows whether the call wrote to failed_path. A decoding failure stores the
  // path of the file at fault.
  std::string failed_path = "untouched";
  auto got = LoadCommandEnv(tmp.path(), "ROZAZEZ_VIRA_ENV_FILE", kMarkers, nullptr, &failed_path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode env file " + (tmp / ".env") + ": line 1: invalid variable name \"1BAD\"");
  EXPECT_EQ(failed_path, tmp / ".env");

  // Here the naming variable is refused before there is a path to report, so failed_path keeps its
  // text.
  failed_path = "untouched";
  got = LoadCommandEnv(tmp.path(), "ROZAZEZ_VIRA_ENV_FILE", kMarkers, Env({{"ROZAZEZ_VIRA_ENV_FILE", "rel"}}),
                       &failed_path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ROZAZEZ_VIRA_ENV_FILE must be an absolute path");
  EXPECT_EQ(failed_path, "untouched");
}

// --- the dotenv reader ---

TEST(ParseDotenv, Accepts) {
  struct Case {
    std::string content;
    EnvValues want;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n  \n# only comments\n   # indented\n", {}},
      {"A=b", {{"A", "b"}}},
      {"A=b\r\nC=d\r\n", {{"A", "b"}, {"C", "d"}}},
      {"\xEF\xBB\xBF"
       "A=b\n",
       {{"A", "b"}}},
      {"export A=b\n", {{"A", "b"}}},
      {"export\tA = b \n", {{"A", "b"}}},
      {"export=1\n", {{"export", "1"}}},
      {"_a1=Az09_-\n", {{"_a1", "Az09_-"}}},
      {"A=\n", {{"A", ""}}},
      {"A=b # comment\n", {{"A", "b"}}},
      {"A=b#not-a-comment\n", {{"A", "b#not-a-comment"}}},
      {"A= #comment\n", {{"A", ""}}},
      {"A=#x\n", {{"A", "#x"}}},
      {"A=x y  z\n", {{"A", "x y  z"}}},
      {"A=a=b\n", {{"A", "a=b"}}},
      {"A='x \\n $B # y'\n", {{"A", "x \\n $B # y"}}},
      {"A=\"x\\n\\t\\\"\\\\ $B\" # c\n", {{"A", "x\n\t\"\\ $B"}}},
      {"A=\"line1\nline2\"\nB=2\n", {{"A", "line1\nline2"}, {"B", "2"}}},
      {"A=1\nA=2\n", {{"A", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = ParseDotenv(c.content);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDotenv, Rejects) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The name ends at a blank or "=", so "A B=x" fails for want of "=" after A, while "A.B=x" reads
  // the whole of "A.B" and rejects it as a name. The NUL case passes its length, 6, because a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {"A\n", "line 1: expected \"=\" after A"},
      {"A=1\nexport B\n", "line 2: expected \"=\" after B"},
      {"=x\n", "line 1: invalid variable name \"\""},
      {"1A=x\n", "line 1: invalid variable name \"1A\""},
      {"A.B=x\n", "line 1: invalid variable name \"A.B\""},
      {"A B=x\n", "line 1: expected \"=\" after A"},
      {"A='x\n", "line 1: unterminated quoted value"},
      {"A=\"x\\q\"\n", "line 1: unknown escape \"\\\\q\" in quoted value"},
      {"A='x' y\n", "line 1: unexpected text after quoted value"},
      {std::string("A=x\0y\n", 6), "line 1: NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = ParseDotenv(c.content);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vira::config
