/*
 * Runs the token commands: each resolves the configuration path, takes the replaceable operation
 * or its default, calls it and prints the outcome. Resolving the path may create vira.yaml as a
 * side effect, so token creation validates its flags before that step. A failure of the operation
 * itself becomes exit code 1.
 */
#include <fmt/format.h>

#include "base/path.h"
#include "base/syserror.h"
#include "base/timefmt.h"
#include "client/git.h"
#include "platform/platform.h"
#include "rizuvuz/commands.h"
#include "rizuvuz/errors.h"
#include "rizuvuz/local_config.h"

namespace vira::rizuvuz {

namespace {

// The work directory of the options (or the process's), made absolute.
Result<std::string> absoluteWorkDir(const Options& options) {
  // The path has to be absolute because ensureLocalTokenConfig writes it into dataDir, where a
  // relative one would depend on the directory a later process starts in.
  auto dir = platform::AbsPath(options.WorkDir);
  if (!dir) return Fail(runtimeError("resolve current directory: {}", dir.error()));
  return *dir;
}

// The configuration path of a token command; creates vira.yaml in the work
// directory when neither the flag nor the variable names one.
Result<std::string> resolveTokenConfigPath(const Options& options, const CommandFlags& flags) {
  if (flags.config_given && flags.config_path.empty()) return Fail(usageError("--config must not be empty"));
  // Only the presence of the variable counts: a lookup that returns an empty string still goes to
  // resolveConfigPath, and no local file is created.
  if (flags.config_given || (options.LookupEnv && options.LookupEnv("ROZAZEZ_VIRA_CONFIG")))
    return resolveConfigPath(options, flags);
  VIRA_TRY(std::string dir, absoluteWorkDir(options));
  auto local = ensureLocalTokenConfig(dir);
  if (!local) return Fail(WithExitCode(1, local.error()));
  // Printed only by the run that created the file, ahead of the command's own output. Stdout is
  // used without a null check here, relying on Run to have put a discarding writer in place of
  // null.
  if (local->created) VIRA_CHECK(options.Stdout->Write(fmt::format("Initialized local vira config {}\n", local->path)));
  return local->path;
}

Result<void> Runtime(const Error& err) { return Fail(WithExitCode(1, err)); }

}  // namespace

// Validates the flag combination, resolves both paths, creates the token and prints it. The
// warning about Git comes last and does not change the result.
Result<void> RunTokenCreate(const Context& ctx, const Options& options, const CommandFlags& flags,
                            const TokenFlags& token, const std::string& name) {
  // Tests whether the flag was given, not its text, so an explicit empty value goes on to
  // ParsePermission and gets that function's error.
  if (!token.permission_given) return Fail(usageError("--permission is required"));
  auto permission = token::ParsePermission(token.permission);
  // A bad value counts as a usage error, but wrapping the parser's error keeps its message and
  // cause.
  if (!permission) return Fail(WithExitCode(2, permission.error()));
  if (!token.write_env.empty() && !token.write_config.empty())
    return Fail(usageError("--write-env and --write-config cannot be used together"));
  // At most one of the two is non-empty here, so both flags feed the same path and share the
  // checks below, whose messages name only --write-env.
  std::string env_path = token.write_env.empty() ? token.write_config : token.write_env;
  if (!token.target.empty() && env_path.empty()) return Fail(usageError("--target requires --write-env"));
  // Together with the check above, this leaves target and path either both set or both empty when
  // the operation is called.
  if (!env_path.empty() && token.target.empty()) return Fail(usageError("--target is required with --write-env"));
  if (token.force && env_path.empty()) return Fail(usageError("--force requires --write-env"));

  VIRA_TRY(std::string config_path, resolveTokenConfigPath(options, flags));
  // A bare file name such as ".env" means the one in the work directory; the
  // private-file writer refuses names whose directory is only ".".
  if (!env_path.empty() && !IsAbsPath(env_path)) {
    VIRA_TRY(std::string dir, absoluteWorkDir(options));
    // With the work directory /srv/app, ".env" becomes /srv/app/.env.
    env_path = ResolvePath(dir, env_path);
  }
  TokenCreateOptions create{config_path, name, *permission, env_path, token.target, token.force};
  auto op = options.CreateToken ? options.CreateToken : defaultCreateToken(options);
  auto result = op(ctx, create);
  if (!result) return Runtime(result.error());
  std::string out =
      fmt::format("Created token {} ({})\n", result->Created.Token.ID, result->Created.Token.Permission.text());
  // Goes by the path the operation reports, not by the one requested, so nothing is announced as
  // saved unless the result says so.
  if (!result->EnvPath.empty()) out += fmt::format("Saved to {} for target {}\n", result->EnvPath, result->Target);
  out += fmt::format("Token: {}\n", result->Created.Plaintext);
  // The operation has already succeeded, so a failed write returns an error without undoing the
  // token.
  VIRA_CHECK(options.Stdout->Write(out));
  // A .env inside a work tree that Git would commit takes the secret along.
  if (!result->EnvPath.empty() && options.Stderr) {
    auto ignored = client::GitIgnores(ctx, result->EnvPath);
    // Warns only on a definite "not ignored". The three tests mean that the check ran, that it has
    // an answer and that the answer is no; a failed check or one without an answer stays silent.
    if (ignored && *ignored && !**ignored)
      (void)options.Stderr->Write(
          fmt::format("vira: warning: {} is in a Git work tree and not ignored; add it to .gitignore, or the token "
                      "may be committed\n",
                      result->EnvPath));
  }
  return Ok();
}

// Prints one tab-separated row per token under a header; with no tokens the header stands alone.
Result<void> RunTokenList(const Context& ctx, const Options& options, const CommandFlags& flags) {
  VIRA_TRY(std::string config_path, resolveTokenConfigPath(options, flags));
  auto op = options.ListTokens ? options.ListTokens : defaultListTokens(options);
  auto tokens = op(ctx, TokenReadOptions{config_path});
  if (!tokens) return Runtime(tokens.error());
  std::string out = "ID\tNAME\tPERMISSION\tSTATUS\tCREATED_AT\tREVOKED_AT\n";
  for (const token::Token& t : *tokens) {
    // RevokedAt alone decides both columns: when set, the row shows "revoked" and the time,
    // otherwise "active" and "-".
    out +=
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", t.ID, t.Name, t.Permission.text(), t.RevokedAt ? "revoked" : "active",
                    FormatRFC3339UTC(t.CreatedAt), t.RevokedAt ? FormatRFC3339UTC(*t.RevokedAt) : "-");
  }
  return options.Stdout->Write(out);
}

Result<void> RunTokenReveal(const Context& ctx, const Options& options, const CommandFlags& flags,
                            const std::string& identifier) {
  VIRA_TRY(std::string config_path, resolveTokenConfigPath(options, flags));
  auto op = options.RevealToken ? options.RevealToken : defaultRevealToken(options);
  auto revealed = op(ctx, TokenRevealOptions{config_path, identifier});
  if (!revealed) return Runtime(revealed.error());
  // The plaintext is written without a label, unlike the "Token: " line of token creation.
  return options.Stdout->Write(revealed->Plaintext + "\n");
}

// Takes the same options type as reveal, since both need just a configuration path and an ID or
// name. The confirmation prints the ID from the returned token, so a token revoked by name is
// still reported by its ID.
Result<void> RunTokenRevoke(const Context& ctx, const Options& options, const CommandFlags& flags,
                            const std::string& identifier) {
  VIRA_TRY(std::string config_path, resolveTokenConfigPath(options, flags));
  auto op = options.RevokeToken ? options.RevokeToken : defaultRevokeToken(options);
  auto revoked = op(ctx, TokenRevealOptions{config_path, identifier});
  if (!revoked) return Runtime(revoked.error());
  return options.Stdout->Write(fmt::format("Revoked token {} ({})\n", revoked->ID, revoked->Permission.text()));
}

}  // namespace vira::rizuvuz
