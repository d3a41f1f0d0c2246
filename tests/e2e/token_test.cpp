// The token commands of the real binary in an empty project directory.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace vira {
namespace {

using testing::ModeOf;
using testing::ProcessResult;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// The binary alone, with no environment of the test's.
ProcessResult Vira(const TempDir& dir, std::vector<std::string> args) {
  // The child runs in dir, so the relative `.env` passed to --write-env below lands in the
  // temporary project.
  return testing::RunProcess(VIRA_BINARY, args, dir.path(), {"TZ=Asia/Tokyo"});
}

// Parse reads groups 1 (identifier) and 4 (secret); group 3 is the optional "Saved to" line, so a
// new group placed before the last one shifts the secret's index. A dot does not match a newline
// here, which keeps group 3 to one line.
const std::regex kCreated(
    "Created token (tok_[0-9a-f]{32}) \\((deploy|admin)\\)\n(Saved to .* for target .*\n)?Token: "
    "(vir_[A-Za-z0-9_-]{43})\n");

struct Created {
  std::string id, secret;
};

// The identifier and secret from create's output, which must be nothing else.
Created Parse(const std::string& out) {
  // regex_match needs the whole text to fit, so a caller must first cut off any initialisation
  // line. A mismatch is recorded without ending the test, and the caller then gets two empty
  // strings.
  std::smatch m;
  EXPECT_TRUE(std::regex_match(out, m, kCreated)) << out;
  if (m.empty()) return {};
  return {m[1], m[4]};
}

TEST(TokenE2E, FirstTokenMustBeAdmin) {
  TempDir dir;
  ProcessResult r = Vira(dir, {"token", "create", "site", "--permission", "deploy"});
  EXPECT_EQ(r.exit_code, 1);
  // The configuration is written before the permission is refused, so standard output carries this
  // line although the command fails.
  EXPECT_EQ(r.out, "Initialized local vira config " + (dir / "vira.yaml") + "\n");
  EXPECT_EQ(r.err, "vira: the first token must have admin permission\n");
}

// The steps build on one another in a single directory: the admin token comes first because a
// deploy token is refused there, and the revoked token still counts in the last listing.
TEST(TokenE2E, CreateListRevealRevokeAndWriteEnv) {
  TempDir dir;
  const std::string init = "Initialized local vira config " + (dir / "vira.yaml") + "\n";

  ProcessResult admin = Vira(dir, {"token", "create", "admin", "--permission", "admin"});
  ASSERT_EQ(admin.exit_code, 0) << admin.err;
  ASSERT_TRUE(admin.out.starts_with(init)) << admin.out;
  // The assertion on the prefix above guarantees that this offset lies within the output.
  Created first = Parse(admin.out.substr(init.size()));
  EXPECT_EQ(admin.err, "");
  EXPECT_EQ(testing::ListDir(dir.path()), (std::set<std::string>{"vira.yaml", "vira-data"}));
  EXPECT_EQ(ModeOf(dir / "vira.yaml"), 0600);

  ProcessResult site = Vira(dir, {"token", "create", "site", "--permission", "deploy"});
  ASSERT_EQ(site.exit_code, 0) << site.err;
  Created second = Parse(site.out);  // no second initialisation line

  ProcessResult reveal = Vira(dir, {"token", "reveal", "site"});
  ASSERT_EQ(reveal.exit_code, 0) << reveal.err;
  EXPECT_EQ(reveal.out, second.secret + "\n");

  ProcessResult revoke = Vira(dir, {"token", "revoke", second.id});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked token " + second.id + " (deploy)\n");

  ProcessResult unknown = Vira(dir, {"token", "revoke", "nobody"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "vira: token not found\n");

  // Times are UTC whatever TZ says; the newest token comes first.
  const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
  ProcessResult list = Vira(dir, {"token", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The alternation takes the two rows in either order; the printed times carry whole seconds, so
  // both creations can show the same one. The revoked row has a time in its last column, the
  // active one a dash. The identifiers go into the pattern unescaped, which works because kCreated
  // limits them to "tok_" and hex digits.
  EXPECT_TRUE(std::regex_match(
      list.out, std::regex("ID\tNAME\tPERMISSION\tSTATUS\tCREATED_AT\tREVOKED_AT\n"
                           "(" +
                           second.id + "\tsite\tdeploy\trevoked\t" + time + "\t" + time + "\n" + first.id +
                           "\tadmin\tadmin\tactive\t" + time + "\t-\n|" + first.id + "\tadmin\tadmin\tactive\t" + time +
                           "\t-\n" + second.id + "\tsite\tdeploy\trevoked\t" + time + "\t" + time + "\n)")))
      << list.out;

  // The secret lands in the project's .env; every other byte stays.
  const std::string project = "# project\r\nOTHER=1\r\n\r\nexport QUOTED=\"a b\"  \r\n";
  // CRLF endings, a blank line, an export with quotes and trailing spaces would each show a change
  // if the file were parsed and written out again instead of extended. The line added below must
  // end in CRLF too.
  WriteFileText(dir / ".env", project);
  ProcessResult blog =
      Vira(dir, {"token", "create", "blog", "--permission", "deploy", "--write-env", ".env", "--target", "blog"});
  ASSERT_EQ(blog.exit_code, 0) << blog.err;
  ASSERT_NE(blog.out.find("Saved to " + (dir / ".env") + " for target blog\n"), std::string::npos) << blog.out;
  Created third = Parse(blog.out);
  EXPECT_EQ(ReadFileText(dir / ".env"), project + "ROZAZEZ_RAZ_TOKEN_BLOG=" + third.secret + "\r\n");
  EXPECT_EQ(ModeOf(dir / ".env"), 0600);

  // A second token for the same target needs --force and is not created.
  ProcessResult again =
      Vira(dir, {"token", "create", "blog2", "--permission", "deploy", "--write-env", ".env", "--target", "blog"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "vira: preflight env file: target token already exists: blog\n");
  EXPECT_EQ(ReadFileText(dir / ".env"), project + "ROZAZEZ_RAZ_TOKEN_BLOG=" + third.secret + "\r\n");
  ProcessResult after = Vira(dir, {"token", "list"});
  EXPECT_EQ(after.out.find("blog2"), std::string::npos) << after.out;
  // Four newlines are the header plus admin, site (revoked but still listed) and blog.
  EXPECT_EQ(std::count(after.out.begin(), after.out.end(), '\n'), 4) << after.out;
}

}  // namespace
}  // namespace vira
