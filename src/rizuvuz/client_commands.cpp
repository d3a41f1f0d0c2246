// The commands that talk to a running service: deploy, releases, gc.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/encoding.h"
#include "client/deploy.h"
#include "client/report.h"
#include "client/service.h"
#include "client/url.h"
#include "config/env.h"
#include "config/env_token.h"
#include "rizuvuz/commands.h"
#include "rizuvuz/errors.h"

namespace vira::rizuvuz {

namespace {

constexpr std::string_view kURLVariable = "ROZAZEZ_VIRA_URL";

struct Target {
  client::URL url;
  std::string token;
  client::ConnectionOptions connection;
};

// The service URL and the token: flags first, then the process environment,
// then the nearest .env (walking up from the work directory). The token
// never comes from the command line.
Result<Target> resolveTarget(const Options& options, const ClientFlags& flags) {
  auto env = config::LoadCommandEnv(options.WorkDir, config::kEnvFileVariable, {std::string(config::kEnvFileName)},
                                    options.LookupEnv);
  if (!env) return Fail(usageError("load .env: {}", env.error()));
  std::string url_text = flags.url;
  if (url_text.empty()) url_text = config::lookup(env->Lookup, kURLVariable).value_or("");
  if (url_text.empty()) return Fail(usageError("the service URL is required: --url or {}", kURLVariable));
  auto url = client::ParseURL(url_text);
  if (!url) return Fail(usageError("{}", url.error()));
  if (flags.target_given && !config::validName(flags.target))
    return Fail(usageError("target name {} is invalid", Quote(flags.target)));
  std::string key = config::TokenEnvKey(flags.target);
  std::string token = config::lookup(env->Lookup, key).value_or("");
  if (token.empty()) return Fail(usageError("no token: set {} in the environment or in {}", key, env->Path));
  if (!flags.ca_file.empty() && !url->TLS) return Fail(usageError("--ca-file needs an https service URL"));
  if (!url->TLS && !client::IsLoopbackHost(url->Host) && !flags.insecure_http)
    return Fail(
        usageError("refusing to send the token over plain HTTP to {}; pass --insecure-http to allow it", url->Host));
  return Target{std::move(*url), std::move(token), {flags.ca_file}};
}

Result<int64_t> parseCount(std::string_view flag, const std::string& value, int64_t min) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v < min)
    return Fail(usageError("invalid argument {} for {} flag: must be an integer of at least {}", Quote(value),
                           Quote(flag), min));
  return v;
}

Error failure(std::string_view what, const Error& err) { return runtimeError("{}: {}", what, err); }

}  // namespace

Result<void> RunDeploy(const Context& ctx, const Options& options, const ClientFlags& flags, const DeployFlags& deploy,
                       const std::string& site_dir) {
  auto started = std::chrono::steady_clock::now();
  client::DeployOptions o;
  for (const std::string& theme : deploy.themes) {
    size_t eq = theme.find('=');
    if (eq == std::string::npos || eq == 0)
      return Fail(usageError("invalid argument {} for \"--theme\" flag: want <name>=<commit>", Quote(theme)));
    o.ThemeCommits[theme.substr(0, eq)] = theme.substr(eq + 1);
  }
  if (deploy.commit.empty()) return Fail(usageError("--commit <blog commit> is required"));
  o.BlogCommit = deploy.commit;
  o.DirtySources = deploy.dirty_sources;
  std::sort(o.DirtySources.begin(), o.DirtySources.end());
  o.DirtySources.erase(std::unique(o.DirtySources.begin(), o.DirtySources.end()), o.DirtySources.end());
  if (!deploy.build_duration_ms.empty()) {
    VIRA_TRY(o.BuildDurationMS, parseCount("--build-duration-ms", deploy.build_duration_ms, 0));
  }
  if (!deploy.connections.empty()) {
    VIRA_TRY(int64_t n, parseCount("--connections", deploy.connections, 1));
    o.Connections = static_cast<int>(std::min<int64_t>(n, 64));
  }
  VIRA_TRY(Target target, resolveTarget(options, flags));
  o.Service = std::move(target.url);
  o.Token = std::move(target.token);
  o.Connection = std::move(target.connection);
  std::string work_dir = options.WorkDir;
  auto absolute = [&](const std::string& path) {
    return path.empty() || path.starts_with('/') || work_dir.empty() ? path : work_dir + "/" + path;
  };
  o.SiteDir = absolute(site_dir);
  o.AssetsDir = absolute(deploy.assets);
  o.TempDir = config::lookup(options.LookupEnv, "TMPDIR").value_or("/tmp");
  if (o.TempDir.empty()) o.TempDir = "/tmp";
  o.RAZVersion = options.Version.empty() ? "unknown" : options.Version;
  o.DryRun = deploy.dry_run;
  o.Force = deploy.force;

  auto result = client::Deploy(ctx, o);
  if (!result) return Fail(failure("deploy", result.error()));
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::string text =
      flags.json ? client::DeployJSON(*result, o.DryRun, ms) : client::DeploySummary(*result, o.DryRun, ms);
  return options.Stdout->Write(text);
}

Result<void> RunReleasesList(const Context& ctx, const Options& options, const ClientFlags& flags) {
  VIRA_TRY(Target target, resolveTarget(options, flags));
  client::Service service(target.url, target.token, target.connection);
  auto list = service.ListReleases(ctx);
  if (!list) return Fail(failure("list releases", list.error()));
  return options.Stdout->Write(flags.json ? list->DataJSON + "\n" : client::ReleasesTable(*list));
}

Result<void> RunReleasesActivate(const Context& ctx, const Options& options, const ClientFlags& flags,
                                 const std::string& id) {
  VIRA_TRY(Target target, resolveTarget(options, flags));
  client::Service service(target.url, target.token, target.connection);
  auto activated = service.Activate(ctx, id);
  if (!activated) return Fail(failure("activate", activated.error()));
  return options.Stdout->Write(fmt::format("release {} is current\n", activated->ID));
}

Result<void> RunReleasesRollback(const Context& ctx, const Options& options, const ClientFlags& flags) {
  VIRA_TRY(Target target, resolveTarget(options, flags));
  client::Service service(target.url, target.token, target.connection);
  auto list = service.ListReleases(ctx);
  if (!list) return Fail(failure("rollback", list.error()));
  // The list is newest first: the release before the current one follows it.
  auto current = std::find_if(list->Releases.begin(), list->Releases.end(),
                              [&](const client::ReleaseInfo& r) { return r.ID == list->CurrentID; });
  if (current == list->Releases.end()) return Fail(runtimeError("rollback: no release is current"));
  if (current + 1 == list->Releases.end())
    return Fail(runtimeError("rollback: release {} is the oldest kept; there is none before it", current->ID));
  auto activated = service.Activate(ctx, (current + 1)->ID);
  if (!activated) return Fail(failure("rollback", activated.error()));
  return options.Stdout->Write(fmt::format("release {} is current (was {})\n", activated->ID, current->ID));
}

Result<void> RunGC(const Context& ctx, const Options& options, const ClientFlags& flags, bool dry_run) {
  VIRA_TRY(Target target, resolveTarget(options, flags));
  client::Service service(target.url, target.token, target.connection);
  auto result = service.CollectGarbage(ctx, dry_run);
  if (!result) return Fail(failure("gc", result.error()));
  return options.Stdout->Write(flags.json ? result->DataJSON + "\n" : client::GCSummary(*result));
}

}  // namespace vira::rizuvuz
