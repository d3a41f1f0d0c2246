// vira deploy and the release commands of the real binary against a real
// vira serve: what goes over the wire, what is refused before it, and what
// the data directory holds afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "e2e/vira_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace vira::e2e {
namespace {

namespace json = boost::json;
using testing::ProcessResult;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// A blog checkout: the built site and its assets.
class Blog {
 public:
  Blog() {
    Write("public/index.html", "<h1>home</h1>");
    Write("public/posts/first.html", "<p>first</p>");
    Write("media/img/logo.png", std::string(300, 'p'));
    Write("media/paper.pdf", "%PDF-1.7 paper");
  }
  void Write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(dir_ / rel).parent_path());
    ASSERT_TRUE(WriteFileText(dir_ / rel, content));
  }
  const TempDir& dir() const { return dir_; }
  // The user's cache directory, outside the checkout so Git never sees it.
  const TempDir& cache() const { return cache_; }

 private:
  TempDir dir_;
  TempDir cache_;

 public:
  // Where deploy writes its archive while it is sent (after dir_, which it
  // starts from).
  std::string temp_dir = dir_.path();
};

// Runs vira in the blog with the service's URL and both tokens in the
// environment, as a CI job would have them.
ProcessResult Vira(const ViraServer& server, const Blog& blog, std::vector<std::string> args) {
  return testing::RunProcess(
      VIRA_BINARY, args, blog.dir().path(),
      {"ROZAZEZ_VIRA_URL=http://" + server.address(), "ROZAZEZ_RAZ_TOKEN_CI=" + server.deploy_secret(),
       "ROZAZEZ_RAZ_TOKEN_ADMIN=" + server.admin_secret(), "TMPDIR=" + blog.temp_dir,
       "XDG_CACHE_HOME=" + blog.cache().path()});
}

// deploy's arguments: the site, its assets and commits under the "ci"
// target, with `changed` flags given other values (an empty one is left
// out), then `extra`.
std::vector<std::string> DeployArgs(const std::map<std::string, std::string>& changed,
                                    const std::vector<std::string>& extra = {}) {
  std::map<std::string, std::string> flags{
      {"--target", "ci"}, {"--assets", "media"}, {"--commit", kCommit}, {"--theme", std::string("main=") + kCommit}};
  for (const auto& [flag, value] : changed) flags[flag] = value;
  std::vector<std::string> args{"deploy", "public"};
  for (const auto& [flag, value] : flags) {
    if (value.empty()) continue;
    args.push_back(flag);
    args.push_back(value);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

json::object Deploy(const ViraServer& server, const Blog& blog, std::vector<std::string> extra = {},
                    const std::map<std::string, std::string>& changed = {}) {
  extra.push_back("--json");
  ProcessResult r = Vira(server, blog, DeployArgs(changed, extra));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  boost::system::error_code ec;
  json::value v = json::parse(r.out, ec);
  EXPECT_FALSE(ec) << r.out;
  return !ec && v.is_object() ? v.get_object() : json::object();
}

json::object Releases(const ViraServer& server, const Blog& blog) {
  ProcessResult r = Vira(server, blog, {"releases", "list", "--target", "ci", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  boost::system::error_code ec;
  json::value v = json::parse(r.out, ec);
  EXPECT_FALSE(ec) << r.out;
  return !ec && v.is_object() ? v.get_object() : json::object();
}

// Every entry of the data directory that releases and assets live in, with
// its content (directories and links by kind), for before/after comparisons.
std::map<std::string, std::string> Snapshot(const std::string& data_dir) {
  std::map<std::string, std::string> snap;
  for (const char* top : {"releases", "assets", "manifests", "current"}) {
    std::filesystem::path p = std::filesystem::path(data_dir) / top;
    if (std::filesystem::is_symlink(p)) {
      snap[top] = "-> " + std::filesystem::read_symlink(p).string();
      continue;
    }
    if (!std::filesystem::exists(p)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
      std::string rel = std::filesystem::relative(e.path(), data_dir).string();
      snap[rel] = e.is_regular_file() ? ReadFileText(e.path().string()) : "<dir>";
    }
  }
  return snap;
}

std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->get_int64() : -1;
}

TEST(DeployE2E, UploadsWhatChangedPublishesNothingUnchangedAndRollsBack) {
  ViraServer server;
  Blog blog;
  const std::string current = server.data_dir() + "/current";

  // A dry run checks the assets and leaves the data directory as it was.
  auto before = Snapshot(server.data_dir());
  json::object dry = Deploy(server, blog, {"--dry-run"});
  EXPECT_EQ(Int(dry, "assetsMissing"), 2);
  EXPECT_EQ(Int(dry, "assetsUploaded"), 0);
  EXPECT_EQ(dry.at("published"), false);
  EXPECT_EQ(Snapshot(server.data_dir()), before);

  json::object first = Deploy(server, blog);
  EXPECT_EQ(first.at("published"), true);
  EXPECT_EQ(Int(first, "assetsUploaded"), 2);
  EXPECT_EQ(Int(first, "assetsStored"), 0);
  const std::string first_id = Text(first, "releaseId");
  EXPECT_EQ(ReadFileText(current + "/index.html"), "<h1>home</h1>");
  EXPECT_EQ(ReadFileText(current + "/posts/first.html"), "<p>first</p>");

  // The same tree again: the same archive and manifest, nothing published,
  // and known from the digest cache without writing an archive at all.
  before = Snapshot(server.data_dir());
  blog.temp_dir = blog.dir().path() + "/no-such-directory";
  const size_t requests = server.Events("request completed").size();
  json::object again = Deploy(server, blog);
  blog.temp_dir = blog.dir().path();
  EXPECT_EQ(again.at("published"), false);
  EXPECT_EQ(again.at("unchanged"), true);
  EXPECT_EQ(Text(again, "releaseId"), first_id);
  EXPECT_EQ(Int(again, "assetsUploaded"), 0);
  EXPECT_EQ(Int(again, "assetsStored"), 2);
  EXPECT_EQ(Snapshot(server.data_dir()), before);
  // Three questions, however many assets the site has.
  ASSERT_TRUE(server.WaitForEvents("request completed", requests + 3));
  std::vector<std::string> asked;
  for (const json::object& e : server.Events("request completed"))
    asked.push_back(Text(e, "method") + " " + Text(e, "path"));
  asked.erase(asked.begin(), asked.end() - 3);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"GET /api/v1/service", "GET /api/v1/releases", "POST /api/v1/assets/check"}));

  // Release IDs and the list order go by whole seconds of creation.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  blog.Write("public/index.html", "<h1>home, again</h1>");
  blog.Write("media/paper.pdf", "%PDF-1.7 paper, second edition");
  json::object second = Deploy(server, blog);
  EXPECT_EQ(second.at("published"), true);
  EXPECT_EQ(Int(second, "assetsUploaded"), 1);
  EXPECT_EQ(Int(second, "assetsStored"), 1);
  const std::string second_id = Text(second, "releaseId");
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(ReadFileText(current + "/index.html"), "<h1>home, again</h1>");

  json::object listed = Releases(server, blog);
  EXPECT_EQ(Text(listed, "currentReleaseId"), second_id);
  EXPECT_EQ(listed.at("releases").as_array().size(), 2u);

  ProcessResult rollback = Vira(server, blog, {"releases", "rollback", "--target", "admin"});
  ASSERT_EQ(rollback.exit_code, 0) << rollback.err;
  EXPECT_EQ(rollback.out, "release " + first_id + " is current (was " + second_id + ")\n");
  EXPECT_EQ(Text(Releases(server, blog), "currentReleaseId"), first_id);
  EXPECT_EQ(ReadFileText(current + "/index.html"), "<h1>home</h1>");

  // Nothing before the oldest release.
  ProcessResult none = Vira(server, blog, {"releases", "rollback", "--target", "admin"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "vira: rollback: release " + first_id + " is the oldest kept; there is none before it\n");

  ProcessResult activate = Vira(server, blog, {"releases", "activate", second_id, "--target", "admin"});
  ASSERT_EQ(activate.exit_code, 0) << activate.err;
  EXPECT_EQ(ReadFileText(current + "/index.html"), "<h1>home, again</h1>");

  // The table marks the current release, newest first.
  ProcessResult table = Vira(server, blog, {"releases", "list", "--target", "ci"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  size_t second_at = table.out.find("\n* " + second_id + " ");
  size_t first_at = table.out.find("\n  " + first_id + " ");
  EXPECT_NE(second_at, std::string::npos) << table.out;
  EXPECT_NE(first_at, std::string::npos) << table.out;
  EXPECT_LT(second_at, first_at) << table.out;

  // Both releases are kept, so every asset is referenced. A deploy token may
  // not collect; the service's answer says why.
  ProcessResult denied = Vira(server, blog, {"gc", "--dry-run", "--target", "ci"});
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_TRUE(denied.err.starts_with("vira: gc: service answered 403: admin permission required (code 40300, request "))
      << denied.err;
  ProcessResult gc = Vira(server, blog, {"gc", "--target", "admin"});
  ASSERT_EQ(gc.exit_code, 0) << gc.err;
  EXPECT_EQ(gc.out, "removed 0 unreferenced assets, 0 bytes (of 0 found)\n");
}

TEST(DeployE2E, APreviewIsStoredNotLiveUntilAnAdminActivatesIt) {
  ViraServer server;
  Blog blog;
  const std::string current = server.data_dir() + "/current";
  json::object live = Deploy(server, blog);
  ASSERT_EQ(live.at("published"), true);
  EXPECT_EQ(live.at("preview"), false);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  blog.Write("public/index.html", "<h1>draft</h1>");
  json::object preview = Deploy(server, blog, {"--preview", "--site-url", "https://blog.example/"});
  ASSERT_EQ(preview.at("published"), true);
  EXPECT_EQ(preview.at("preview"), true);
  const std::string id = Text(preview, "releaseId");
  EXPECT_EQ(Text(preview, "previewUrl"), "https://blog.example/?vira-preview=" + id);
  EXPECT_EQ(ReadFileText(current + "/index.html"), "<h1>home</h1>");
  EXPECT_EQ(ReadFileText(server.data_dir() + "/releases/" + id + "/index.html"), "<h1>draft</h1>");

  json::object listed = Releases(server, blog);
  EXPECT_EQ(Text(listed, "currentReleaseId"), Text(live, "releaseId"));
  const json::object& newest = listed.at("releases").as_array().at(0).as_object();
  EXPECT_EQ(Text(newest, "id"), id);
  EXPECT_EQ(newest.at("preview"), true);
  EXPECT_EQ(newest.at("isCurrent"), false);

  // A live publish after the preview, then a rollback: it goes to what was
  // live before, past the preview.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  blog.Write("public/index.html", "<h1>home, later</h1>");
  json::object later = Deploy(server, blog);
  ASSERT_EQ(later.at("published"), true);
  ProcessResult rollback = Vira(server, blog, {"releases", "rollback", "--target", "admin"});
  ASSERT_EQ(rollback.exit_code, 0) << rollback.err;
  EXPECT_EQ(rollback.out,
            "release " + Text(live, "releaseId") + " is current (was " + Text(later, "releaseId") + ")\n");

  // Going live is an administrator's step.
  ProcessResult denied = Vira(server, blog, {"releases", "activate", id, "--target", "ci"});
  EXPECT_EQ(denied.exit_code, 1);
  // A prefix that is not unique says so; one that is selects the release.
  ProcessResult ambiguous = Vira(server, blog, {"releases", "activate", id.substr(0, 4), "--target", "admin"});
  EXPECT_EQ(ambiguous.exit_code, 1);
  EXPECT_EQ(ambiguous.err, "vira: activate: 3 releases begin with " + id.substr(0, 4) +
                               "; give more of the ID (`vira releases list`)\n");
  ProcessResult activated = Vira(server, blog, {"releases", "activate", id.substr(0, 22), "--target", "admin"});
  ASSERT_EQ(activated.exit_code, 0) << activated.err;
  EXPECT_EQ(activated.out, "release " + id + " is current (it was a preview until now)\n");
  EXPECT_EQ(ReadFileText(current + "/index.html"), "<h1>draft</h1>");
  EXPECT_FALSE(Releases(server, blog).at("releases").as_array().at(1).as_object().contains("preview"));
}

TEST(DeployE2E, UnchangedTreeWithAnAssetGoneFromTheStore) {
  ViraServer server;
  Blog blog;
  json::object first = Deploy(server, blog);
  ASSERT_EQ(first.at("published"), true);
  const std::string hash = Sha256Hex("%PDF-1.7 paper");
  const std::string stored = server.data_dir() + "/assets/" + hash.substr(0, 2) + "/" + hash + ".pdf";
  ASSERT_EQ(::unlink(stored.c_str()), 0);

  // Nothing to publish, but the summary says what the store lacks.
  ProcessResult again = Vira(server, blog, DeployArgs({}));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("warning: 1 assets of it are missing from the store; --force uploads them and publishes "
                           "again\n"),
            std::string::npos)
      << again.out;
  EXPECT_FALSE(testing::PathExists(stored));

  json::object forced = Deploy(server, blog, {"--force"});
  EXPECT_EQ(forced.at("published"), true);
  EXPECT_EQ(Int(forced, "assetsUploaded"), 1);
  EXPECT_EQ(Int(forced, "assetsStored"), 1);
  EXPECT_EQ(ReadFileText(stored), "%PDF-1.7 paper");
}

// A site that is its own Git work tree, or that a build filled with a
// tool's files: its dot-files stay home, the deploy says which, and a named
// one goes out on purpose; a .env never does.
TEST(DeployE2E, DotfilesAreLeftOutAndNamedUnlessIncluded) {
  ViraServer server;
  Blog blog;
  blog.Write("public/.git/config", "[remote \"origin\"]\n\turl = https://user:secret@example.org/blog\n");
  blog.Write("public/.env.local", "SECRET=1\n");
  blog.Write("public/posts/.htpasswd", "admin:x\n");
  blog.Write("public/posts/.env", "ROZAZEZ_RAZ_TOKEN_CI=vir_x\n");
  blog.Write("public/.well-known/security.txt", "Contact: mailto:security@example.org\n");
  blog.Write("public/.nojekyll", "");
  ProcessResult r = Vira(server, blog, DeployArgs({}, {"--include-dotfile", ".nojekyll"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "vira: deploy: left out 4 paths beginning with \".\": .env.local, .git/, posts/.env, posts/.htpasswd "
            "(--include-dotfile <path> publishes one)\n");
  const std::string current = server.data_dir() + "/current/";
  EXPECT_EQ(ReadFileText(current + ".well-known/security.txt"), "Contact: mailto:security@example.org\n");
  EXPECT_TRUE(testing::PathExists(current + ".nojekyll"));
  for (const char* gone : {".git", ".env.local", "posts/.htpasswd", "posts/.env"})
    EXPECT_FALSE(testing::PathExists(current + gone)) << gone;

  const struct {
    const char* include;
    std::string err;
  } refused[] = {
      {".htaccess", "vira: deploy: --include-dotfile .htaccess: not in the site\n"},
      {"posts/.env", "vira: deploy: archive: posts/.env: .env files are never published (they hold tokens)\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.include);
    r = Vira(server, blog, DeployArgs({}, {"--include-dotfile", c.include}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Runs git in dir, as a user with a name and no configuration of their own.
void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=Blog Author", "-c", "user.email=author@example.org", "-c",
                             "protocol.file.allow=always", "-c", "init.defaultBranch=main"});
  ProcessResult r = testing::RunProcess("/usr/bin/git", args, dir, {"PATH=/usr/bin:/bin", "HOME=" + dir});
  ASSERT_EQ(r.exit_code, 0) << "git " << args.back() << ": " << r.err;
}

std::string GitHead(const std::string& dir) {
  ProcessResult r = testing::RunProcess("/usr/bin/git", {"rev-parse", "HEAD"}, dir, {"PATH=/usr/bin:/bin"});
  return r.out.substr(0, 40);
}

// Run from below the blog's root, the .env at the top of its Git work tree
// is read (and none above it: run_test.cpp).
TEST(DeployE2E, URLAndTokenFromTheWorkTreesEnvFile) {
  if (!testing::PathExists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  ViraServer server;
  Blog blog;
  Git(blog.dir().path(), {"init", "-q"});
  ASSERT_TRUE(WriteFileText(blog.dir() / ".env", "ROZAZEZ_VIRA_URL=http://" + server.address() +
                                                     "\nROZAZEZ_RAZ_TOKEN_CI=" + server.deploy_secret() + "\n"));
  // With nothing in the environment.
  ProcessResult r = testing::RunProcess(
      VIRA_BINARY,
      {"deploy", "../public", "--target", "ci", "--commit", kCommit, "--theme", std::string("main=") + kCommit},
      blog.dir() / "media", {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("published release ")) << r.out;
  EXPECT_EQ(ReadFileText(server.data_dir() + "/current/index.html"), "<h1>home</h1>");
}

// A refused token: the error says where the token came from.
TEST(DeployE2E, ARefusedTokenNamesItsSource) {
  ViraServer server;
  Blog blog;
  ProcessResult r = testing::RunProcess(
      VIRA_BINARY, {"releases", "list", "--target", "ci"}, blog.dir().path(),
      {"ROZAZEZ_VIRA_URL=http://" + server.address(), "ROZAZEZ_RAZ_TOKEN_CI=vir_" + std::string(43, 'A'),
       "TMPDIR=" + blog.temp_dir, "XDG_CACHE_HOME=" + blog.cache().path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("vira: list releases: service answered 401: ")) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("; the token was ROZAZEZ_RAZ_TOKEN_CI in the environment: is it revoked, or meant for "
                      "another service?\n"))
      << r.err;
}

TEST(DeployE2E, RefusedBeforeAnyRequest) {
  ViraServer server;
  const struct {
    const char* name;
    void (*change)(Blog& blog);
    std::map<std::string, std::string> changed;  // flags with other values
    int exit_code;
    std::string err;  // "@" stands for the blog's directory; paths as given
  } cases[] = {
      {"symbolic link in the site",
       [](Blog& b) { ASSERT_EQ(::symlink("index.html", (b.dir() / "public/posts/link.html").c_str()), 0); },
       {},
       1,
       "vira: deploy: archive: public/posts/link.html: symbolic link not allowed\n"},
      {"symbolic link among the assets",
       [](Blog& b) { ASSERT_EQ(::symlink("paper.pdf", (b.dir() / "media/link.pdf").c_str()), 0); },
       {},
       1,
       "vira: deploy: assets: media/link.pdf: symbolic link not allowed\n"},
      {"asset the store does not take",
       [](Blog& b) { b.Write("media/tool.exe", "MZ"); },
       {},
       1,
       "vira: deploy: assets: media/tool.exe: extension \"exe\" is not allowed\n"},
      {"blog commit that is no commit",
       [](Blog&) {},
       {{"--commit", "HEAD"}},
       1,
       "vira: deploy: metadata: invalid release field blogCommit: must be a full lowercase Git commit\n"},
      {"token over plain HTTP to another host",
       [](Blog&) {},
       {{"--url", "http://192.0.2.1:8080"}},
       2,
       "vira: refusing to send the token over plain HTTP to 192.0.2.1, which is not this machine: use https://, or "
       "pass --insecure-http to allow it\n"},
      {"service URL with the API's path",
       [](Blog&) {},
       {{"--url", "http://127.0.0.1:9/api/v1"}},
       2,
       "vira: the service URL is the service's root, without /api/v1: the commands add /api/v1/... themselves (for "
       "example http://127.0.0.1:9)\n"},
      {"no commit and no Git work tree",
       [](Blog&) {},
       {{"--commit", ""}},
       2,
       "vira: no blog commit: public is not in a Git work tree; pass --commit <commit> or --source <dir>\n"},
      {"no theme and no Git work tree",
       [](Blog&) {},
       {{"--theme", ""}},
       2,
       "vira: no theme commit: public is not in a Git work tree; pass --theme <name>=<commit>\n"},
      {"no site directory",
       [](Blog& b) { std::filesystem::remove_all(b.dir() / "public"); },
       {},
       1,
       "vira: deploy: site directory public does not exist; build the site first (hugo writes public/)\n"},
      {"a site without index.html",
       [](Blog& b) { std::filesystem::remove(b.dir() / "public/index.html"); },
       {},
       1,
       "vira: deploy: public has no index.html at its top, so the site's home page would answer 403 or 404; is it the "
       "built site, and was the build complete? --force publishes it anyway\n"},
      {"target without a token",
       [](Blog&) {},
       {{"--target", "nowhere"}},
       2,
       "vira: no token: set ROZAZEZ_RAZ_TOKEN_NOWHERE in the environment or in @/.env\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blog blog;
    c.change(blog);
    size_t requests = server.Events("request completed").size();
    ProcessResult r = Vira(server, blog, DeployArgs(c.changed));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, blog.dir().Expand(c.err));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server.Events("request completed").size(), requests);
  }
  EXPECT_EQ(Text(Releases(server, Blog()), "currentReleaseId"), "");
  // The count above does see requests (logged just after their answers).
  EXPECT_TRUE(server.WaitForEvents("request completed"));
}

// A blog whose theme lives in its own tree, and the files a file manager
// leaves among the media: the deploy goes through and says what it did.
TEST(DeployE2E, AThemeInTheBlogsTreeAndClutterAmongTheAssets) {
  if (!testing::PathExists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  ViraServer server;
  Blog blog;
  blog.Write("media/.DS_Store", "finder");
  blog.Write("media/img/Thumbs.db", "explorer");
  Git(blog.dir().path(), {"init", "-q"});
  Git(blog.dir().path(), {"add", "."});
  Git(blog.dir().path(), {"commit", "-q", "-m", "blog"});
  ProcessResult r = Vira(
      server, blog, DeployArgs({{"--commit", ""}, {"--theme", ""}}, {"--site-url", "https://blog.example/", "--json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "vira: deploy: no theme submodule checked out; the release records the blog's commit as theme \"site\"\n"
            "vira: deploy: assets: left out 2 files that are no media: .DS_Store, img/Thumbs.db\n");
  json::object out = json::parse(r.out).as_object();
  EXPECT_EQ(Int(out, "assetsUploaded"), 2);
  EXPECT_EQ(Text(out, "liveUrl"), "https://blog.example/");
  json::object release = Releases(server, blog).at("releases").as_array().at(0).as_object();
  EXPECT_EQ(release.at("themeCommits"), (json::object{{"site", GitHead(blog.dir().path())}}));
}

TEST(DeployE2E, CommitsAndDirtySourcesFromGit) {
  if (!testing::PathExists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  ViraServer server;
  Blog blog;
  // A theme repository, checked out as a submodule of the blog.
  TempDir theme;
  ASSERT_TRUE(WriteFileText(theme / "layout.html", "<main></main>"));
  Git(theme.path(), {"init", "-q"});
  Git(theme.path(), {"add", "."});
  Git(theme.path(), {"commit", "-q", "-m", "theme"});
  blog.Write("content/post.md", "# first");
  Git(blog.dir().path(), {"init", "-q"});
  Git(blog.dir().path(), {"submodule", "add", "-q", theme.path(), "themes/paper"});
  Git(blog.dir().path(), {"add", "."});
  Git(blog.dir().path(), {"commit", "-q", "-m", "blog"});

  // The built site is committed here, but it is output: a rebuilt page does
  // not make the source dirty.
  blog.Write("public/index.html", "<h1>home, rebuilt</h1>");
  json::object clean = Deploy(server, blog, {}, {{"--commit", ""}, {"--theme", ""}});
  EXPECT_EQ(clean.at("published"), true);
  json::object release = Releases(server, blog).at("releases").as_array().at(0).as_object();
  EXPECT_EQ(Text(release, "blogCommit"), GitHead(blog.dir().path()));
  EXPECT_EQ(release.at("themeCommits"), (json::object{{"paper", GitHead(theme.path())}}));
  EXPECT_EQ(release.at("dirty"), false);
  EXPECT_EQ(release.at("dirtySources"), nullptr);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  blog.Write("content/post.md", "# first, edited");
  blog.Write("content/draft.md", "# second");
  blog.Write("public/index.html", "<h1>home, edited</h1>");
  json::object dirty = Deploy(server, blog, {}, {{"--commit", ""}, {"--theme", ""}});
  EXPECT_EQ(dirty.at("published"), true);
  release = Releases(server, blog).at("releases").as_array().at(0).as_object();
  EXPECT_EQ(release.at("dirty"), true);
  EXPECT_EQ(release.at("dirtySources"), (json::array{"content/draft.md", "content/post.md"}));

  // Flags win over what Git says.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  blog.Write("public/index.html", "<h1>home, flagged</h1>");
  Deploy(server, blog, {}, {{"--theme", ""}});
  release = Releases(server, blog).at("releases").as_array().at(0).as_object();
  EXPECT_EQ(Text(release, "blogCommit"), kCommit);
  EXPECT_EQ(release.at("dirty"), false);
}

TEST(DeployE2E, DamagedStoredCopiesAreRepairedOnlyWithAnAdminToken) {
  ViraServer server;
  Blog blog;
  ASSERT_EQ(Deploy(server, blog).at("published"), true);
  auto stored = [&](std::string_view content, std::string_view ext) {
    std::string hash = Sha256Hex(content);
    return server.data_dir() + "/assets/" + hash.substr(0, 2) + "/" + hash + "." + std::string(ext);
  };
  const std::string pdf = stored("%PDF-1.7 paper", "pdf");
  const std::string png = stored(std::string(300, 'p'), "png");
  // Same size, other bytes: only the publish, which reads the files, sees it.
  ASSERT_TRUE(WriteFileText(pdf, "%PDF-1.7 rot!!"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  blog.Write("public/index.html", "<h1>home, again</h1>");

  ProcessResult refused = Vira(server, blog, DeployArgs({}));
  EXPECT_EQ(refused.exit_code, 1);
  const std::string key = Sha256Hex("%PDF-1.7 paper").substr(0, 2) + "/" + Sha256Hex("%PDF-1.7 paper") + ".pdf";
  EXPECT_NE(refused.err.find("service answered 409: "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("; invalid assets: " + key +
                             " (hash_mismatch); deploy again with --repair and an admin "
                             "token to replace the damaged copies\n"),
            std::string::npos)
      << refused.err;

  ProcessResult deploy_token = Vira(server, blog, DeployArgs({}, {"--repair"}));
  EXPECT_EQ(deploy_token.exit_code, 1);
  EXPECT_NE(deploy_token.err.find("asset " + key + ": repair needs an admin token: service answered 403"),
            std::string::npos)
      << deploy_token.err;
  EXPECT_EQ(ReadFileText(pdf), "%PDF-1.7 rot!!");

  // A copy of another size is seen by the check before any upload.
  ASSERT_TRUE(WriteFileText(png, "short"));
  ProcessResult truncated = Vira(server, blog, DeployArgs({}));
  EXPECT_EQ(truncated.exit_code, 1);
  EXPECT_NE(truncated.err.find(": the stored copy is damaged (5 bytes where the file has 300); deploy again with "
                               "--repair and an admin token to replace it\n"),
            std::string::npos)
      << truncated.err;

  json::object repaired = Deploy(server, blog, {"--repair"}, {{"--target", "admin"}});
  EXPECT_EQ(repaired.at("published"), true);
  EXPECT_EQ(Int(repaired, "assetsRepaired"), 2);
  EXPECT_EQ(ReadFileText(pdf), "%PDF-1.7 paper");
  EXPECT_EQ(ReadFileText(png), std::string(300, 'p'));
}

TEST(DeployE2E, AssetMapNeedsNoService) {
  Blog blog;
  ProcessResult r = testing::RunProcess(VIRA_BINARY, {"assets", "map", "media", "--output", "data/assets.json"},
                                        blog.dir().path(), {});
  EXPECT_EQ(r.exit_code, 1);  // no data/ directory yet
  std::filesystem::create_directories(blog.dir() / "data");
  r = testing::RunProcess(VIRA_BINARY, {"assets", "map", "media", "--output", "data/assets.json"}, blog.dir().path(),
                          {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string png = Sha256Hex(std::string(300, 'p')), pdf = Sha256Hex("%PDF-1.7 paper");
  EXPECT_EQ(ReadFileText(blog.dir() / "data/assets.json"), "{\"img/logo.png\":\"/assets/" + png.substr(0, 2) + "/" +
                                                               png + ".png\",\"paper.pdf\":\"/assets/" +
                                                               pdf.substr(0, 2) + "/" + pdf + ".pdf\"}\n");
  r = testing::RunProcess(VIRA_BINARY, {"assets", "map", "media", "--prefix", "https://cdn.example.org/a/"},
                          blog.dir().path(), {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"paper.pdf\":\"https://cdn.example.org/a/" + pdf.substr(0, 2) + "/"), std::string::npos);
}

}  // namespace
}  // namespace vira::e2e
