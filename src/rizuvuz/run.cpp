/*
 * Fills in missing options, merges the environment file, runs the command tree and maps the
 * outcome to an exit code. Streams and lookup get inert defaults first, since later steps use them
 * unchecked.
 */
#include "rizuvuz/run.h"

#include <fmt/format.h>

#include "config/env.h"
#include "rizuvuz/command_tree.h"
#include "rizuvuz/errors.h"

namespace vira::rizuvuz {

int Run(const Context& ctx, const std::vector<std::string>& args, Options options) {
  DiscardWriter discard;
  if (!options.Stdout) options.Stdout = &discard;
  if (!options.Stderr) options.Stderr = &discard;
  if (!options.LookupEnv) options.LookupEnv = [](std::string_view) { return std::optional<std::string>(); };

  // Must be copied before LookupEnv is replaced with the merged lookup below.
  options.ProcessEnv = options.LookupEnv;
  auto env = config::LoadCommandEnv(options.WorkDir, "ROZAZEZ_VIRA_ENV_FILE", {"vira.yaml"}, options.LookupEnv);
  if (!env) {
    (void)options.Stderr->Write(fmt::format("vira: load .env: {}\n", env.error().message()));
    return 2;
  }
  options.LookupEnv = env->Lookup;

  auto result = ExecuteCommandTree(ctx, args, options);
  if (result) return 0;
  // The returned pointer refers to this object, so it has to outlive the use of exit.
  Error storage("");
  if (const Error* exit = FindExitError(result.error(), &storage)) {
    (void)options.Stderr->Write(fmt::format("vira: {}\n", exit->message()));
    return exit->detail<exitError>()->code;
  }
  (void)options.Stderr->Write(fmt::format("vira: {}\n", result.error().message()));
  return 2;
}

}  // namespace vira::rizuvuz
