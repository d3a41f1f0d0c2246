// What deploy reads from a real Git work tree that is hostile or unusual:
// its configuration runs nothing, and odd file names still make metadata
// the service takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/utf8.h"
#include "client/git.h"
#include "release/documents_rules.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

using vira::testing::TempDir;

// Runs git in dir as a user with no configuration of their own.
void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(),
              {"-c", "user.name=Blog Author", "-c", "user.email=author@example.org", "-c", "init.defaultBranch=main"});
  auto r = vira::testing::RunProcess("/usr/bin/git", args, dir, {"PATH=/usr/bin:/bin", "HOME=" + dir});
  ASSERT_EQ(r.exit_code, 0) << "git " << args.back() << ": " << r.err;
}

TEST(GitIgnoresTest, IgnoredNotIgnoredAndNoWorkTree) {
  TempDir repo, outside;
  Git(repo.path(), {"init", "-q"});
  ASSERT_TRUE(vira::testing::WriteFileText(repo / ".gitignore", "secret.env\n"));
  const Context ctx = Context::Background();
  EXPECT_EQ(*GitIgnores(ctx, repo / "secret.env"), std::optional<bool>(true));
  EXPECT_EQ(*GitIgnores(ctx, repo / ".env"), std::optional<bool>(false));
  EXPECT_EQ(*GitIgnores(ctx, outside / ".env"), std::optional<bool>());
}

TEST(ReadGitSourceTest, RepositoryCommandsDoNotRunAndOddNamesAreQuoted) {
  if (!vira::testing::PathExists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  TempDir repo;
  ASSERT_TRUE(vira::testing::WriteFileText(repo / "post.md", "# post"));
  Git(repo.path(), {"init", "-q"});
  Git(repo.path(), {"add", "."});
  Git(repo.path(), {"commit", "-q", "-m", "blog"});
  // The repository's own settings name programs; reading it runs none.
  const std::string ran = repo / "RAN";
  Git(repo.path(), {"config", "core.fsmonitor", "touch " + ran + "; false #"});
  Git(repo.path(), {"config", "core.pager", "touch " + ran});

  const struct {
    std::string name;  // an untracked file
    std::string dirty_source;
  } cases[] = {
      {"plain.md", "plain.md"},
      {"untracked\nnewline.txt", "\"untracked\\nnewline.txt\""},
      {"caf\xe9.md", "\"caf\\xe9.md\""},
      {"esc\x1b[2J.md", "\"esc\\x1b[2J.md\""},
      {" leading.md", "\" leading.md\""},
      {"\"quoted\".md", "\"\\\"quoted\\\".md\""},
      {"caf\xc3\xa9.md", "caf\xc3\xa9.md"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(vira::testing::WriteFileText(repo / c.name, "x"));
    want.push_back(c.dirty_source);
  }
  std::sort(want.begin(), want.end());

  auto source = ReadGitSource(Context::Background(), repo.path(), {});
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_TRUE(source->has_value());
  EXPECT_FALSE(vira::testing::PathExists(ran)) << "git ran a command of the repository's configuration";
  EXPECT_EQ((*source)->DirtySources, want);
  for (const std::string& name : (*source)->DirtySources)
    EXPECT_TRUE(release::IsCleanName(name) && ValidUTF8(name)) << name;
}

}  // namespace
}  // namespace vira::client
