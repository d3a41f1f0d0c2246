// The commands that talk to a running service: deploy, releases, gc.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/encoding.h"
#include "base/path.h"
#include "base/syserror.h"
#include "client/archive_digests.h"
#include "client/assets.h"
#include "client/deploy.h"
#include "client/git.h"
#include "client/replace_file.h"
#include "client/report.h"
#include "client/service.h"
#include "client/url.h"
#include "config/env.h"
#include "config/env_token.h"
#include "platform/platform.h"
#include "rizuvuz/commands.h"
#include "rizuvuz/errors.h"

namespace vira::rizuvuz {

namespace {

constexpr std::string_view kURLVariable = "ROZAZEZ_VIRA_URL";
constexpr std::string_view kSiteURLVariable = "ROZAZEZ_VIRA_SITE_URL";

struct Target {
  client::URL url;
  std::string token;
  client::ConnectionOptions connection;
  std::string site_url;      // ROZAZEZ_VIRA_SITE_URL, when set
  std::string token_source;  // where the token came from, for the hint on a 401
};

// The .env of the client commands: the file ROZAZEZ_VIRA_ENV_FILE names,
// else the one in the directory vira runs in, else the one at the top of the
// Git work tree holding that directory. Never one further up: a directory
// above the project may be anyone's (/tmp on a shared host), and the token
// would go to whatever URL a .env planted there names. Only the service URL
// and the token are taken from it.
Result<config::CommandEnv> clientEnv(const Context& ctx, const Options& options) {
  const config::LookupEnv& process = options.ProcessEnv;
  VIRA_TRY(std::string path, config::ResolveEnvFilePath(options.WorkDir, config::kEnvFileVariable, {}, process));
  if (!config::lookup(process, config::kEnvFileVariable)) {
    auto here = platform::LstatInfo(path);
    if (!here && IsNotExist(here.error())) {
      VIRA_TRY(std::optional<std::string> root, client::GitWorkTreeRoot(ctx, DirPath(path)));
      if (root) path = JoinPath(*root, config::kEnvFileName);
    }
  }
  VIRA_TRY(config::EnvValues values, config::LoadEnvFile(path));
  return config::CommandEnv{config::MergeLookupEnv(process, std::move(values)), std::move(path)};
}

// The service URL and the token: flags first, then the process environment,
// then the client's .env (clientEnv). The token never comes from the command
// line.
Result<Target> resolveTarget(const Context& ctx, const Options& options, const ClientFlags& flags) {
  auto env = clientEnv(ctx, options);
  if (!env) return Fail(usageError("load .env: {}", env.error()));
  std::string url_text = flags.url;
  if (url_text.empty()) url_text = config::lookup(env->Lookup, kURLVariable).value_or("");
  if (url_text.empty()) return Fail(usageError("the service URL is required: --url or {}", kURLVariable));
  auto url = client::ParseURL(url_text);
  if (!url) return Fail(usageError("{}", url.error()));
  if (url->Path.ends_with("/api/v1") || url->Path.ends_with("/api") || url->Path.ends_with("/api/v1/releases"))
    return Fail(
        usageError("the service URL is the service's root, without {}: the commands add /api/v1/... "
                   "themselves (for example {})",
                   url->Path, client::SiteOrigin(*url)));
  if (flags.target_given && !config::validName(flags.target))
    return Fail(usageError("target name {} is invalid", Quote(flags.target)));
  std::string key = config::TokenEnvKey(flags.target);
  std::string token = config::lookup(env->Lookup, key).value_or("");
  if (token.empty()) return Fail(usageError("no token: set {} in the environment or in {}", key, env->Path));
  if (!flags.ca_file.empty() && !url->TLS) return Fail(usageError("--ca-file needs an https service URL"));
  if (!url->TLS && !client::IsLoopbackHost(url->Host) && !flags.insecure_http)
    return Fail(
        usageError("refusing to send the token over plain HTTP to {}, which is not this machine: use https://, or pass "
                   "--insecure-http to allow it",
                   url->Host));
  // The process environment wins over the .env (MergeLookupEnv).
  std::string source = config::lookup(options.ProcessEnv, key) ? fmt::format("{} in the environment", key)
                                                               : fmt::format("{} in {}", key, env->Path);
  return Target{std::move(*url),
                std::move(token),
                {flags.ca_file},
                config::lookup(env->Lookup, kSiteURLVariable).value_or(""),
                std::move(source)};
}

Result<int64_t> parseCount(std::string_view flag, const std::string& value, int64_t min) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v < min)
    return Fail(usageError("invalid argument {} for {} flag: must be an integer of at least {}", Quote(value),
                           Quote(flag), min));
  return v;
}

// A failure, with what to do about the answers that say more than their
// words: a 401 names where the token came from, and an answer that is no
// vira envelope came from something in front of it.
Error failure(std::string_view what, const Error& err, const Target* target = nullptr) {
  const client::ServiceError* e = As<client::ServiceError>(err);
  if (e && e->Status == 401 && target)
    return runtimeError("{}: {}; the token was {}: is it revoked, or meant for another service?", what, err,
                        target->token_source);
  if (e && e->Code == 0 && e->Status >= 400)
    return runtimeError(
        "{}: {} (not vira's answer: something in front of it answered; vira may be down, or the URL's scheme or "
        "port may be wrong)",
        what, err);
  return runtimeError("{}: {}", what, err);
}

}  // namespace

namespace {

// Fills in the commits and dirty sources the flags leave open from the Git
// work tree the site was built from.
Result<void> sourceMetadata(const Context& ctx, const DeployFlags& deploy, const std::string& site_dir,
                            const std::string& source_dir, client::DeployOptions& o) {
  for (const std::string& theme : deploy.themes) {
    size_t eq = theme.find('=');
    if (eq == std::string::npos || eq == 0)
      return Fail(usageError("invalid argument {} for \"--theme\" flag: want <name>=<commit>", Quote(theme)));
    o.ThemeCommits[theme.substr(0, eq)] = theme.substr(eq + 1);
  }
  o.BlogCommit = deploy.commit;
  o.DirtySources = deploy.dirty_sources;
  std::optional<client::GitSource> git;
  if (deploy.commit.empty() || deploy.themes.empty() || !deploy.source.empty()) {
    auto read = client::ReadGitSource(ctx, source_dir, {site_dir});
    if (!read) return Fail(runtimeError("deploy: {}", read.error()));
    git = std::move(*read);
    if (!git && !deploy.source.empty()) return Fail(usageError("--source {} is not in a Git work tree", source_dir));
  }
  if (o.BlogCommit.empty()) {
    if (!git)
      return Fail(usageError("no blog commit: {} is not in a Git work tree; pass --commit <commit> or --source <dir>",
                             site_dir));
    o.BlogCommit = git->Commit;
    // git status compares with HEAD: it says what is dirty only when HEAD is
    // the commit recorded.
    if (deploy.dirty_sources.empty()) o.DirtySources = git->DirtySources;
  }
  if (o.ThemeCommits.empty()) {
    if (!git)
      return Fail(usageError("no theme commit: {} is not in a Git work tree; pass --theme <name>=<commit>", site_dir));
    // A theme kept in the blog's own tree (no submodule) is built from the
    // blog's commit: that is what the release records, under the name
    // "site", rather than refusing or inventing a theme.
    o.ThemeCommits = git->Submodules;
    if (o.ThemeCommits.empty()) o.ThemeCommits["site"] = o.BlogCommit;
  }
  std::sort(o.DirtySources.begin(), o.DirtySources.end());
  o.DirtySources.erase(std::unique(o.DirtySources.begin(), o.DirtySources.end()), o.DirtySources.end());
  return Ok();
}

// Draws the progress line on a terminal, at most ten times a second, and
// clears it when done.
class ProgressLine {
 public:
  ProgressLine(Writer* out, std::chrono::steady_clock::time_point started) : out_(out), started_(started) {}
  ~ProgressLine() {
    if (drawn_) (void)out_->Write("\r\x1b[K");
  }
  void Draw(const client::DeployProgress& p) {
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    double seconds = std::chrono::duration<double>(now - started_).count();
    (void)out_->Write("\r\x1b[K" + client::ProgressLine(p, seconds));
  }

 private:
  Writer* out_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_;
  bool drawn_ = false;
};

std::string absoluteIn(const std::string& work_dir, const std::string& path) {
  return path.empty() || IsAbsPath(path) || work_dir.empty() ? path : work_dir + "/" + path;
}

// Where the archive is written while it is sent: the variables POSIX and
// Windows name the temporary directory by, in that order.
std::string tempDir(const config::LookupEnv& env) {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"})
    if (auto dir = config::lookup(env, name); dir && !dir->empty()) return *dir;
  return "/tmp";
}

}  // namespace

Result<void> RunDeploy(const Context& ctx, const Options& options, const ClientFlags& flags, const DeployFlags& deploy,
                       const std::string& site_dir) {
  auto started = std::chrono::steady_clock::now();
  client::DeployOptions o;
  o.SiteDir = absoluteIn(options.WorkDir, site_dir);
  o.AssetsDir = absoluteIn(options.WorkDir, deploy.assets);
  std::string source_dir = deploy.source.empty() ? o.SiteDir : absoluteIn(options.WorkDir, deploy.source);
  if (!deploy.build_duration_ms.empty()) {
    VIRA_TRY(o.BuildDurationMS, parseCount("--build-duration-ms", deploy.build_duration_ms, 0));
  }
  if (!deploy.connections.empty()) {
    VIRA_TRY(int64_t n, parseCount("--connections", deploy.connections, 1));
    o.Connections = static_cast<int>(std::min<int64_t>(n, 64));
  }
  // The site first: a missing or wrong build directory is the mistake to
  // name, before anything about Git or the service.
  auto site_type = platform::Stat(o.SiteDir);
  if (!site_type && IsNotExist(site_type.error()))
    return Fail(runtimeError("deploy: site directory {} does not exist; build the site first (hugo writes public/)",
                             o.SiteDir));
  if (!site_type) return Fail(runtimeError("deploy: site directory {}: {}", o.SiteDir, site_type.error()));
  if (*site_type != platform::FileType::kDirectory)
    return Fail(runtimeError("deploy: {} is not a directory; give the directory the build wrote", o.SiteDir));
  if (auto index = platform::Stat(o.SiteDir + "/index.html");
      !deploy.force && (!index || *index != platform::FileType::kRegular))
    return Fail(runtimeError(
        "deploy: {} has no index.html at its top, so the site's home page would answer 403 or 404; is it the built "
        "site, and was the build complete? --force publishes it anyway",
        o.SiteDir));
  VIRA_TRY(Target target, resolveTarget(ctx, options, flags));
  VIRA_CHECK(sourceMetadata(ctx, deploy, o.SiteDir, source_dir, o));
  if (deploy.themes.empty() && o.ThemeCommits.size() == 1 && o.ThemeCommits.contains("site") &&
      o.ThemeCommits.at("site") == o.BlogCommit && options.Stderr)
    (void)options.Stderr->Write(
        "vira: deploy: no theme submodule checked out; the release records the blog's commit as theme \"site\"\n");
  o.Service = std::move(target.url);
  o.Token = std::move(target.token);
  o.Connection = std::move(target.connection);
  // From the process alone: a discovered file must not move the cache (a
  // planted entry reads as "nothing changed") or the archive.
  o.TempDir = tempDir(options.ProcessEnv);
  o.DigestsPath = client::DefaultArchiveDigestsPath(options.ProcessEnv);
  o.RAZVersion = options.Version.empty() ? "unknown" : options.Version;
  o.IncludeDotfiles = deploy.include_dotfiles;
  o.DryRun = deploy.dry_run;
  o.Force = deploy.force;
  o.Repair = deploy.repair;
  o.Preview = deploy.preview;
  // Named by the user (flag or variable), the site's address also ends a
  // live deploy's summary; otherwise it is guessed for a preview's link only.
  const std::string named_site_url = !deploy.site_url.empty() ? deploy.site_url : target.site_url;
  std::string site_url = !named_site_url.empty() ? named_site_url : client::SiteOrigin(o.Service);

  auto result = [&] {
    std::optional<ProgressLine> progress;
    if (options.StderrIsTerminal && options.Stderr) {
      progress.emplace(options.Stderr, started);
      o.OnProgress = [&](const client::DeployProgress& p) { progress->Draw(p); };
    }
    return client::Deploy(ctx, o);
  }();
  if (!result) return Fail(failure("deploy", result.error(), &target));
  if (result->Preview) result->PreviewURL = client::PreviewURL(site_url, result->ReleaseID);
  if (result->Published && !result->Preview && !named_site_url.empty()) result->LiveURL = named_site_url;
  // On stderr, so that --json's standard output stays one object.
  if (!result->LeftOut.empty()) (void)options.Stderr->Write("vira: deploy: " + client::LeftOutNotice(result->LeftOut));
  if (!result->AssetsLeftOut.empty())
    (void)options.Stderr->Write("vira: deploy: " + client::AssetsLeftOutNotice(result->AssetsLeftOut));
  if (!result->LimitsFromService)
    (void)options.Stderr->Write(
        "vira: deploy: the service does not report its limits (its vira is older than this client); the site was "
        "checked against vira's defaults\n");
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::string text =
      flags.json ? client::DeployJSON(*result, o.DryRun, ms) : client::DeploySummary(*result, o.DryRun, ms);
  return options.Stdout->Write(text);
}

Result<void> RunAssetsMap(const Context& ctx, const Options& options, const AssetsFlags& flags,
                          const std::string& dir) {
  auto files = client::HashAssetTree(ctx, absoluteIn(options.WorkDir, dir));
  if (!files) return Fail(failure("assets map", files.error()));
  std::string map = client::AssetMapJSON(*files, flags.prefix.empty() ? client::kAssetURLPrefix : flags.prefix);
  if (flags.output.empty()) return options.Stdout->Write(map);
  // The map replaces the old one in one step, so a site build running at the
  // same time never reads half of it.
  auto written = client::WriteReplacing(absoluteIn(options.WorkDir, flags.output), map, 0644);
  if (!written) return Fail(failure("assets map", written.error()));
  return Ok();
}

Result<void> RunReleasesList(const Context& ctx, const Options& options, const ClientFlags& flags) {
  VIRA_TRY(Target target, resolveTarget(ctx, options, flags));
  client::Service service(target.url, target.token, target.connection);
  auto list = service.ListReleases(ctx);
  if (!list) return Fail(failure("list releases", list.error(), &target));
  return options.Stdout->Write(flags.json ? EscapeControlsInJSON(list->DataJSON) + "\n" : client::ReleasesTable(*list));
}

Result<void> RunReleasesActivate(const Context& ctx, const Options& options, const ClientFlags& flags,
                                 const std::string& id) {
  VIRA_TRY(Target target, resolveTarget(ctx, options, flags));
  client::Service service(target.url, target.token, target.connection);
  // A release ID is 23 characters; fewer are a prefix, which selects the one
  // release it begins.
  std::string full = id;
  if (constexpr size_t kIDLength = 23; !id.empty() && id.size() < kIDLength) {
    auto list = service.ListReleases(ctx);
    if (!list) return Fail(failure("activate", list.error(), &target));
    std::vector<std::string> matches;
    for (const client::ReleaseInfo& r : list->Releases)
      if (r.ID.starts_with(id)) matches.push_back(r.ID);
    if (matches.empty())
      return Fail(
          runtimeError("activate: no release ID begins with {}; `vira releases list` shows them", EscapeControls(id)));
    if (matches.size() > 1)
      return Fail(runtimeError("activate: {} releases begin with {}; give more of the ID (`vira releases list`)",
                               matches.size(), EscapeControls(id)));
    full = matches[0];
  }
  auto activated = service.Activate(ctx, full);
  if (!activated) return Fail(failure("activate", activated.error(), &target));
  return options.Stdout->Write(fmt::format("release {} is current{}\n", EscapeControls(activated->ID),
                                           activated->WasPreview ? " (it was a preview until now)" : ""));
}

Result<void> RunReleasesRollback(const Context& ctx, const Options& options, const ClientFlags& flags) {
  VIRA_TRY(Target target, resolveTarget(ctx, options, flags));
  client::Service service(target.url, target.token, target.connection);
  auto list = service.ListReleases(ctx);
  if (!list) return Fail(failure("rollback", list.error(), &target));
  // The list is newest first: the release before the current one follows it.
  // Previews are skipped: rolling back goes to what was live before.
  auto current = std::find_if(list->Releases.begin(), list->Releases.end(),
                              [&](const client::ReleaseInfo& r) { return r.ID == list->CurrentID; });
  if (current == list->Releases.end()) return Fail(runtimeError("rollback: no release is current"));
  auto before =
      std::find_if(current + 1, list->Releases.end(), [](const client::ReleaseInfo& r) { return !r.Preview; });
  if (before == list->Releases.end())
    return Fail(
        runtimeError("rollback: release {} is the oldest kept; there is none before it", EscapeControls(current->ID)));
  auto activated = service.Activate(ctx, before->ID);
  if (!activated) return Fail(failure("rollback", activated.error(), &target));
  return options.Stdout->Write(
      fmt::format("release {} is current (was {})\n", EscapeControls(activated->ID), EscapeControls(current->ID)));
}

Result<void> RunGC(const Context& ctx, const Options& options, const ClientFlags& flags, bool dry_run) {
  VIRA_TRY(Target target, resolveTarget(ctx, options, flags));
  client::Service service(target.url, target.token, target.connection);
  auto result = service.CollectGarbage(ctx, dry_run);
  if (!result) return Fail(failure("gc", result.error(), &target));
  return options.Stdout->Write(flags.json ? EscapeControlsInJSON(result->DataJSON) + "\n" : client::GCSummary(*result));
}

}  // namespace vira::rizuvuz
