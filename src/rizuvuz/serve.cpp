/*
 * Resolves configuration paths and runs the serve operation, giving failures their exit codes: 2
 * for an empty --config, 1 for a failed resolution or run.
 */
#include "config/vira.h"
#include "rizuvuz/commands.h"
#include "rizuvuz/errors.h"

namespace vira::rizuvuz {

// Unlike resolveConfigPath, this also hands the work directory to the resolver. An empty --config
// is refused here because the resolver sees only the path and could not tell it from an absent
// flag.
Result<std::string> resolveServeConfigPath(const Options& options, const CommandFlags& flags) {
  if (flags.config_given && flags.config_path.empty()) return Fail(usageError("--config must not be empty"));
  auto path = config::ResolveVIRAServeConfigPath(flags.config_path, options.LookupEnv, options.WorkDir);
  if (!path) return Fail(WithExitCode(1, path.error()));
  return path;
}

Result<std::string> resolveConfigPath(const Options& options, const CommandFlags& flags) {
  if (flags.config_given && flags.config_path.empty()) return Fail(usageError("--config must not be empty"));
  auto path = config::ResolveVIRAConfigPath(flags.config_path, options.LookupEnv);
  if (!path) return Fail(WithExitCode(1, path.error()));
  return path;
}

Result<void> RunServe(const Context& ctx, const Options& options, const CommandFlags& flags, const ServeFlags& serve) {
  VIRA_TRY(std::string config_path, resolveServeConfigPath(options, flags));
  ServeOptions serve_options{config_path, serve.http_addr, serve.data_dir, serve.keep_releases};
  ServeFunc run = options.Serve ? options.Serve : defaultServe(options);
  // The code is put on the outside, so it takes precedence over one the operation's error may
  // already carry.
  if (auto r = run(ctx, serve_options); !r) return Fail(WithExitCode(1, r.error()));
  return Ok();
}

}  // namespace vira::rizuvuz
