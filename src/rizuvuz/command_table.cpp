/*
 * A constant table ties each command's path to its help text, argument bounds, flag function and
 * runner. The tree builder walks the table once, and the flag functions bind CLI11 options to
 * fields of one shared FlagValues, which the parse then fills. The chosen command's runner
 * afterwards copies its fields out of that object, asks the invocation which flags were really
 * given, and passes the result to a Run function. Runners therefore depend on a finished parse and
 * on argument counts already checked against the row.
 */
#include "rizuvuz/internal/command_table.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdint>

#include "base/encoding.h"
#include "rizuvuz/errors.h"

namespace vira::rizuvuz::internal {

namespace {

// CLI11 gathers subcommands under one heading when their group text is equal, so rows meant to be
// listed together have to share a constant.
constexpr std::string_view kLocalGroup = "Local commands (on this host's data directory)";
constexpr std::string_view kClientGroup = "Client commands (over HTTP to a running service)";
constexpr std::string_view kSiteGroup = "Site commands (on a site's files, no service needed)";
// CLI11's own heading, for the commands of one parent that are all of a kind.
constexpr std::string_view kPlainGroup = "Subcommands";

// Converts a flag that the parse kept as text. from_chars skips no blanks and takes no plus sign,
// so " 5" and "+5" fail. A minus sign is accepted, and no range narrower than int64_t is checked
// here.
Result<int64_t> ParseInt64Flag(std::string_view flag, const std::string& value) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The end test makes the number cover the whole value: "10x" parses as 10 but stops before the
  // x, so it is rejected.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    // Twenty nines overflow int64_t and read as "value out of range"; "10x" and the empty value
    // read as "invalid syntax".
    std::string_view reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(
        usageError("invalid argument {} for {} flag: parse {}: {}", Quote(value), Quote(flag), Quote(value), reason));
  }
  return v;
}

// Turns a table path into the word list that the help lookup takes: "token create" gives "token"
// and "create". The root's empty path gives no words, which the lookup answers with the root's
// help. Paths need single spaces, as a double one would yield an empty word.
std::vector<std::string> Words(std::string_view path) {
  std::vector<std::string> words;
  while (!path.empty()) {
    size_t space = path.find(' ');
    words.emplace_back(path.substr(0, space));
    // The npos case ends the loop. Without it, space + 1 would wrap to 0 and the last word would
    // be added again without end.
    path = space == std::string_view::npos ? std::string_view() : path.substr(space + 1);
  }
  return words;
}

// The flags of each command, in the order its help lists them.

void AddServeFlags(CLI::App& app, FlagValues& v) {
  // CLI11 keeps a reference to the bound field and writes to it during the parse, so v has to
  // outlive this call.
  app.add_option("--http-addr", v.http_addr, "HTTP listen address");
  app.add_option("--data-dir", v.data_dir, "absolute vira data directory");
  // type_name changes only the label shown in help; the number itself is checked later, in Serve.
  app.add_option("--keep-releases", v.keep_releases, "number of recent releases to retain")->type_name("INT");
}

// No option is marked as required, so the parse accepts a line without --permission. TokenCreate
// records which flags were given and leaves the decision to RunTokenCreate.
void AddTokenCreateFlags(CLI::App& app, FlagValues& v) {
  app.add_option("--permission", v.token.permission, "token permission: deploy or admin");
  app.add_option("--write-env", v.token.write_env, "project .env file to receive the token");
  app.add_option("--write-config", v.token.write_config, "deprecated alias for --write-env")->group("");  // hidden
  app.add_option("--target", v.token.target, "target name in the project .env");
  app.add_flag("--force", v.token.force, "replace an existing target token");
}

// --url, --target, --insecure-http, --ca-file and --json: where the service
// is, which token to send and how to print.
void AddClientFlags(CLI::App& app, FlagValues& v) {
  app.add_option("--url", v.client.url, "service URL, http://host:port (default: $ROZAZEZ_VIRA_URL)");
  app.add_option("--target", v.client.target, "target whose token is sent: $ROZAZEZ_RAZ_TOKEN_<TARGET> (env or .env)");
  app.add_flag("--insecure-http", v.client.insecure_http,
               "send the token over plain HTTP to a host other than this one");
  app.add_option("--ca-file", v.client.ca_file,
                 "PEM file of the certificate authorities an https service is checked against (default: the "
                 "system's)");
  app.add_flag("--json", v.client.json, "print one JSON object");
}

void AddDeployFlags(CLI::App& app, FlagValues& v) {
  AddClientFlags(app, v);
  DeployFlags& d = v.deploy;
  app.add_option("--assets", d.assets, "directory of the site's assets (any layout)");
  // A vector option would otherwise go on taking the words after it. With extra arguments off,
  // each --theme takes one value, so in "--theme a=1 site" the word "site" stays free to be the
  // site directory. The other two repeatable options need the same setting.
  app.add_option("--theme", d.themes, "theme commit as <name>=<commit> (repeatable; default: the source's submodules)")
      ->allow_extra_args(false);
  app.add_option("--source", d.source, "the Git work tree the site was built from (default: the one holding the site)");
  app.add_option("--commit", d.commit, "the blog's Git commit (default: the source's HEAD)");
  app.add_option("--dirty-source", d.dirty_sources,
                 "a source changed since the commit; marks the build dirty (repeatable; default: git status)")
      ->allow_extra_args(false);
  app.add_option("--include-dotfile", d.include_dotfiles,
                 "publish this path of the site although its name begins with \".\" (repeatable)")
      ->allow_extra_args(false);
  // This and --connections travel to RunDeploy as text, with no number check in the parse or in
  // the runner.
  app.add_option("--build-duration-ms", d.build_duration_ms, "how long the build took")->type_name("INT");
  app.add_option("--connections", d.connections, "parallel connections for assets (8)")->type_name("INT");
  app.add_flag("--dry-run", d.dry_run, "do the local steps and asset checks, upload nothing");
  app.add_flag("--force", d.force, "publish even when the current release is the same");
  app.add_flag("--repair", d.repair, "replace stored copies the service reports damaged (admin token)");
  app.add_flag("--preview", d.preview, "publish without going live; `vira releases activate <id>` makes it live");
  app.add_option("--site-url", d.site_url,
                 "the site's address, for the preview's link (default: ROZAZEZ_VIRA_SITE_URL, else the service URL's "
                 "scheme, host and port)");
}

// This --dry-run has its own field, apart from the deploy flag of the same name, because both
// commands bind into the same FlagValues.
void AddGCFlags(CLI::App& app, FlagValues& v) {
  AddClientFlags(app, v);
  app.add_flag("--dry-run", v.gc_dry_run, "count what would be removed, remove nothing");
}

void AddAssetsMapFlags(CLI::App& app, FlagValues& v) {
  app.add_option("--output", v.assets.output, "write the JSON map to this file instead of stdout");
  app.add_option("--prefix", v.assets.prefix, "URL prefix of the stored assets (/assets/)");
}

// The runners: each turns the parse into its command's flags.

ClientFlags Client(const Invocation& inv) {
  // Works on a copy, as target_given is not filled by the parse. It separates an absent --target
  // from "--target=", which counts as given with an empty value.
  ClientFlags client = inv.values->client;
  client.target_given = inv.given("--target");
  return client;
}

// A command that only groups others answers with its help.
Result<void> PrintOwnHelp(const Context&, const Options& options, const Invocation& inv) {
  // The help lookup goes by words from the root, so the row's path is split first. "vira token"
  // thus prints the help of token, and plain "vira" that of the root.
  return options.Stdout->Write(inv.help(Words(inv.command->path)));
}

Result<void> PrintHelpFor(const Context&, const Options& options, const Invocation& inv) {
  // The arguments themselves name the command, as in "vira help token create". An unknown name is
  // no error here: the lookup returns a message followed by the root's help, and that text is
  // printed.
  return options.Stdout->Write(inv.help(inv.args));
}

// Copies only the flags that were given, so an absent one stays nullopt and differs from one given
// as empty.
Result<void> Serve(const Context& ctx, const Options& options, const Invocation& inv) {
  const FlagValues& v = *inv.values;
  ServeFlags serve;
  if (inv.given("--http-addr")) serve.http_addr = v.http_addr;
  if (inv.given("--data-dir")) serve.data_dir = v.data_dir;
  // The parse has to be skipped for an absent flag, because ParseInt64Flag rejects empty text. For
  // the same reason "--keep-releases=" is an error.
  if (inv.given("--keep-releases")) {
    VIRA_TRY(serve.keep_releases, ParseInt64Flag("--keep-releases", v.keep_releases));
  }
  return RunServe(ctx, options, inv.common, serve);
}

Result<void> TokenCreate(const Context& ctx, const Options& options, const Invocation& inv) {
  TokenFlags token = inv.values->token;
  token.permission_given = inv.given("--permission");
  token.write_config_given = inv.given("--write-config");
  token.target_given = inv.given("--target");
  // The notice goes out before the command runs, so it stands ahead of the command's own output.
  // The two file flags are not merged here; both reach RunTokenCreate as given.
  if (token.write_config_given) {
    VIRA_CHECK(options.Stdout->Write("Flag --write-config has been deprecated, use --write-env\n"));
  }
  // The row demands exactly one argument and the tree checks that before calling the runner, so
  // FirstArg has a name to return.
  return RunTokenCreate(ctx, options, inv.common, token, inv.FirstArg());
}

Result<void> TokenList(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunTokenList(ctx, options, inv.common);
}

// The argument may be an id or a name; it is passed on as typed, without telling the two apart.
Result<void> TokenReveal(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunTokenReveal(ctx, options, inv.common, inv.FirstArg());
}

Result<void> TokenRevoke(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunTokenRevoke(ctx, options, inv.common, inv.FirstArg());
}

Result<void> Deploy(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunDeploy(ctx, options, Client(inv), inv.values->deploy, inv.FirstArg());
}

Result<void> ReleasesList(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunReleasesList(ctx, options, Client(inv));
}

Result<void> ReleasesActivate(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunReleasesActivate(ctx, options, Client(inv), inv.FirstArg());
}

Result<void> ReleasesRollback(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunReleasesRollback(ctx, options, Client(inv));
}

Result<void> GC(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunGC(ctx, options, Client(inv), inv.values->gc_dry_run);
}

// Takes no client flags, in keeping with a command that works on local files.
Result<void> AssetsMap(const Context& ctx, const Options& options, const Invocation& inv) {
  return RunAssetsMap(ctx, options, inv.values->assets, inv.FirstArg());
}

// path, summary, least and most arguments, the rest of the usage line,
// heading, flags, runner.
constexpr CommandRow kCommands[] = {
    {"", "Manage Rozazez releases and assets", 0, SIZE_MAX, "<command>", "", nullptr, PrintOwnHelp},
    {"serve", "Run the vira HTTP service", 0, 0, "", kLocalGroup, AddServeFlags, Serve},
    {"token", "Manage tokens in the local vira database", 0, 0, "<command>", kLocalGroup, nullptr, PrintOwnHelp},
    {"token create", "Create a token in the local vira database", 1, 1,
     "<name> --permission deploy|admin [--write-env <file> --target <target> [--force]]", kPlainGroup,
     AddTokenCreateFlags, TokenCreate},
    {"token list", "List token metadata without secrets", 0, 0, "", kPlainGroup, nullptr, TokenList},
    {"token reveal", "Reveal a token secret from the local vira database", 1, 1, "<id|name>", kPlainGroup, nullptr,
     TokenReveal},
    {"token revoke", "Revoke a token in the local vira database", 1, 1, "<id|name>", kPlainGroup, nullptr, TokenRevoke},
    {"deploy", "Publish a built site to a vira service", 1, 1, "<site-dir> [--assets <dir>]", kClientGroup,
     AddDeployFlags, Deploy},
    {"releases", "List and activate releases on a vira service", 0, 0, "<command>", kClientGroup, nullptr,
     PrintOwnHelp},
    {"releases list", "List the releases on a vira service", 0, 0, "", kClientGroup, AddClientFlags, ReleasesList},
    {"releases activate", "Make a release current (admin token)", 1, 1, "<id>", kClientGroup, AddClientFlags,
     ReleasesActivate},
    {"releases rollback", "Make the release before the current one current (admin token)", 0, 0, "", kClientGroup,
     AddClientFlags, ReleasesRollback},
    {"gc", "Collect unreferenced assets on a vira service (admin token)", 0, 0, "", kClientGroup, AddGCFlags, GC},
    {"assets", "Work with a site's assets directory", 0, 0, "<command>", kSiteGroup, nullptr, PrintOwnHelp},
    {"assets map", "Print each asset's URL on the service, keyed by its path", 1, 1, "<assets-dir> [--output <file>]",
     kSiteGroup, AddAssetsMapFlags, AssetsMap},
    {"help", "Help about any command", 0, SIZE_MAX, "[command...]", kPlainGroup, nullptr, PrintHelpFor},
};

}  // namespace

// Order matters to the caller: a parent is looked up among the rows already registered, so a child
// placed before its parent would be skipped. The tree also keeps pointers to the rows, which holds
// because the array is static. A maximum of 0 arguments changes the error wording: "vira token
// foo" reports an unknown command, not a wrong count.
std::span<const CommandRow> Commands() { return kCommands; }

}  // namespace vira::rizuvuz::internal
