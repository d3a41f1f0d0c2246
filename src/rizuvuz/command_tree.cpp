#include "rizuvuz/command_tree.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <functional>
#include <memory>

#include "base/encoding.h"
#include "rizuvuz/commands.h"
#include "rizuvuz/errors.h"
#include "version/version.h"

namespace vira::rizuvuz {

namespace {

constexpr const char* kLocalGroup = "Local commands (on this host's data directory)";
constexpr const char* kClientGroup = "Client commands (over HTTP to a running service)";
constexpr const char* kSiteGroup = "Site commands (on a site's files, no service needed)";

// One command of the tree and how many positional arguments it takes.
struct Command {
  CLI::App* app;
  size_t min_args;
  size_t max_args;
  std::string args;               // what follows the command in its usage line ("<id|name>")
  CLI::Option* config = nullptr;  // this command's --config (every command inherits it)
};

// CLI11's usage line names only the command itself and the positionals it
// parses; ours come back as extras, so the tree says what the line holds.
class UsageFormatter final : public CLI::Formatter {
 public:
  using Usage = std::function<std::string(const CLI::App*)>;
  explicit UsageFormatter(Usage usage) : usage_(std::move(usage)) {}

  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string line = get_label("Usage") + ": " + usage_(app);
    if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty())
      line += " [" + get_label("OPTIONS") + "]";
    return line + "\n";
  }

 private:
  Usage usage_;
};

class Tree {
 public:
  explicit Tree(const Options& options) : options_(options) {
    // Set first: subcommands take their parent's formatter when added.
    root_.formatter(std::make_shared<UsageFormatter>([this](const CLI::App* app) { return Usage(app); }));
    root_.name("vira");
    root_.description("Manage Rozazez releases and assets");
    root_.set_help_flag("-h,--help", "help for vira");
    root_.set_version_flag("-v,--version", version::Format(options.Version, options.Commit, options.BuildDate),
                           "version for vira");
    root_.require_subcommand(0, 1);
    commands_.push_back({&root_, 0, SIZE_MAX, "<command>"});
    AddConfig(commands_.back());

    serve_ = Add(&root_, "serve", "Run the vira HTTP service", 0, 0, "");
    http_addr_ = serve_->add_option("--http-addr", http_addr_value_, "HTTP listen address");
    data_dir_ = serve_->add_option("--data-dir", data_dir_value_, "absolute vira data directory");
    keep_releases_ = serve_->add_option("--keep-releases", keep_releases_value_, "number of recent releases to retain")
                         ->type_name("INT");

    token_ = Add(&root_, "token", "Manage tokens in the local vira database", 0, 0, "<command>");
    token_->require_subcommand(0, 1);
    create_ = Add(token_, "create", "Create a token in the local vira database", 1, 1,
                  "<name> --permission deploy|admin [--write-env <file> --target <target> [--force]]");
    permission_ = create_->add_option("--permission", token_flags_.permission, "token permission: deploy or admin");
    create_->add_option("--write-env", token_flags_.write_env, "project .env file to receive the token");
    write_config_ =
        create_->add_option("--write-config", token_flags_.write_config, "deprecated alias for --write-env");
    write_config_->group("");  // hidden
    target_ = create_->add_option("--target", token_flags_.target, "target name in the project .env");
    force_ = create_->add_flag("--force", token_flags_.force, "replace an existing target token");
    list_ = Add(token_, "list", "List token metadata without secrets", 0, 0, "");
    reveal_ = Add(token_, "reveal", "Reveal a token secret from the local vira database", 1, 1, "<id|name>");
    revoke_ = Add(token_, "revoke", "Revoke a token in the local vira database", 1, 1, "<id|name>");

    // The commands that talk to a running service, apart from the local ones.
    serve_->group(kLocalGroup);
    token_->group(kLocalGroup);
    deploy_ = Add(&root_, "deploy", "Publish a built site to a vira service", 1, 1, "<site-dir> [--assets <dir>]");
    deploy_->group(kClientGroup);
    AddClientFlags(deploy_);
    deploy_->add_option("--assets", deploy_flags_.assets, "directory of the site's assets (any layout)");
    deploy_
        ->add_option("--theme", deploy_flags_.themes,
                     "theme commit as <name>=<commit> (repeatable; default: the source's submodules)")
        ->allow_extra_args(false);
    deploy_->add_option("--source", deploy_flags_.source,
                        "the Git work tree the site was built from (default: the one holding the site)");
    deploy_->add_option("--commit", deploy_flags_.commit, "the blog's Git commit (default: the source's HEAD)");
    deploy_
        ->add_option("--dirty-source", deploy_flags_.dirty_sources,
                     "a source changed since the commit; marks the build dirty (repeatable; default: git status)")
        ->allow_extra_args(false);
    deploy_
        ->add_option("--include-dotfile", deploy_flags_.include_dotfiles,
                     "publish this path of the site although its name begins with \".\" (repeatable)")
        ->allow_extra_args(false);
    deploy_->add_option("--build-duration-ms", deploy_flags_.build_duration_ms, "how long the build took")
        ->type_name("INT");
    deploy_->add_option("--connections", deploy_flags_.connections, "parallel connections for assets (8)")
        ->type_name("INT");
    deploy_->add_flag("--dry-run", deploy_flags_.dry_run, "do the local steps and asset checks, upload nothing");
    deploy_->add_flag("--force", deploy_flags_.force, "publish even when the current release is the same");
    deploy_->add_flag("--repair", deploy_flags_.repair,
                      "replace stored copies the service reports damaged (admin token)");
    deploy_->add_flag("--preview", deploy_flags_.preview,
                      "publish without going live; `vira releases activate <id>` makes it live");
    deploy_->add_option("--site-url", deploy_flags_.site_url,
                        "the site's address, for the preview's link (default: ROZAZEZ_VIRA_SITE_URL, else the "
                        "service URL's scheme, host and port)");

    releases_ = Add(&root_, "releases", "List and activate releases on a vira service", 0, 0, "<command>");
    releases_->group(kClientGroup);
    releases_->require_subcommand(0, 1);
    releases_list_ = Add(releases_, "list", "List the releases on a vira service", 0, 0, "");
    AddClientFlags(releases_list_);
    releases_activate_ = Add(releases_, "activate", "Make a release current (admin token)", 1, 1, "<id>");
    AddClientFlags(releases_activate_);
    releases_rollback_ =
        Add(releases_, "rollback", "Make the release before the current one current (admin token)", 0, 0, "");
    AddClientFlags(releases_rollback_);
    gc_ = Add(&root_, "gc", "Collect unreferenced assets on a vira service (admin token)", 0, 0, "");
    gc_->group(kClientGroup);
    AddClientFlags(gc_);
    gc_->add_flag("--dry-run", gc_dry_run_, "count what would be removed, remove nothing");

    assets_ = Add(&root_, "assets", "Work with a site's assets directory", 0, 0, "<command>");
    assets_->group(kSiteGroup);
    assets_->require_subcommand(0, 1);
    assets_map_ = Add(assets_, "map", "Print each asset's URL on the service, keyed by its path", 1, 1,
                      "<assets-dir> [--output <file>]");
    assets_map_->add_option("--output", assets_flags_.output, "write the JSON map to this file instead of stdout");
    assets_map_->add_option("--prefix", assets_flags_.prefix, "URL prefix of the stored assets (/assets/)");

    help_ = Add(&root_, "help", "Help about any command", 0, SIZE_MAX, "[command...]");
  }

  Result<void> Execute(const Context& ctx, const std::vector<std::string>& args) {
    // "--flag=" means an empty value, which CLI11 would read as a missing one.
    std::vector<std::string> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
      if (it->size() > 3 && it->starts_with("--") && it->back() == '=' && it->find('=') == it->size() - 1) {
        reversed.push_back("");
        reversed.push_back(it->substr(0, it->size() - 1));
      } else {
        reversed.push_back(*it);
      }
    }
    try {
      root_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      return Print(HelpText(Selected()));
    } catch (const CLI::CallForVersion& e) {
      return Print(std::string(e.what()) + "\n");
    } catch (const CLI::ParseError& e) {
      return Fail(TranslateParseError(e));
    }

    const Command& cmd = *Find(Selected());
    VIRA_TRY(std::vector<std::string> positionals, CheckExtras(cmd));

    if (cmd.app == &root_ || cmd.app == token_ || cmd.app == releases_ || cmd.app == assets_)
      return Print(HelpText(cmd.app));
    if (cmd.app == help_) return Print(HelpFor(positionals));

    CommandFlags flags;
    flags.config_given = false;
    for (const Command& c : commands_) {
      if (c.config && c.config->count() > 0) flags.config_given = true;
    }
    flags.config_path = config_value_;
    if (write_config_->count() > 0) {
      VIRA_CHECK(Print("Flag --write-config has been deprecated, use --write-env\n"));
    }
    if (cmd.app == serve_) {
      ServeFlags serve;
      if (http_addr_->count() > 0) serve.http_addr = http_addr_value_;
      if (data_dir_->count() > 0) serve.data_dir = data_dir_value_;
      if (keep_releases_->count() > 0) {
        VIRA_TRY(serve.keep_releases, ParseInt64Flag("--keep-releases", keep_releases_value_));
      }
      return RunServe(ctx, options_, flags, serve);
    }
    ClientFlags client = client_flags_;
    for (const CLI::Option* opt : client_targets_)
      if (opt->count() > 0) client.target_given = true;
    std::string first = positionals.empty() ? "" : positionals[0];
    if (cmd.app == deploy_) return RunDeploy(ctx, options_, client, deploy_flags_, first);
    if (cmd.app == releases_list_) return RunReleasesList(ctx, options_, client);
    if (cmd.app == releases_activate_) return RunReleasesActivate(ctx, options_, client, first);
    if (cmd.app == releases_rollback_) return RunReleasesRollback(ctx, options_, client);
    if (cmd.app == gc_) return RunGC(ctx, options_, client, gc_dry_run_);
    if (cmd.app == assets_map_) return RunAssetsMap(ctx, options_, assets_flags_, first);
    TokenFlags token = token_flags_;
    token.permission_given = permission_->count() > 0;
    token.write_config_given = write_config_->count() > 0;
    token.target_given = target_->count() > 0;
    std::string arg = positionals.empty() ? "" : positionals[0];
    if (cmd.app == create_) return RunTokenCreate(ctx, options_, flags, token, arg);
    if (cmd.app == list_) return RunTokenList(ctx, options_, flags);
    if (cmd.app == reveal_) return RunTokenReveal(ctx, options_, flags, arg);
    return RunTokenRevoke(ctx, options_, flags, arg);
  }

 private:
  CLI::App* Add(CLI::App* parent, const std::string& name, const std::string& summary, size_t min_args, size_t max_args,
                std::string args) {
    CLI::App* app = parent->add_subcommand(name, summary);
    app->set_help_flag("-h,--help", "help for " + name);
    commands_.push_back({app, min_args, max_args, std::move(args)});
    AddConfig(commands_.back());
    return app;
  }

  void AddConfig(Command& cmd) {
    cmd.app->allow_extras();
    cmd.config = cmd.app->add_option("--config", config_value_, "path to the vira YAML configuration");
  }

  // --url, --target, --insecure-http and --json of a client command.
  void AddClientFlags(CLI::App* app) {
    app->add_option("--url", client_flags_.url, "service URL, http://host:port (default: $ROZAZEZ_VIRA_URL)");
    client_targets_.push_back(app->add_option("--target", client_flags_.target,
                                              "target whose token is sent: $ROZAZEZ_RAZ_TOKEN_<TARGET> (env or .env)"));
    app->add_flag("--insecure-http", client_flags_.insecure_http,
                  "send the token over plain HTTP to a host other than this one");
    app->add_option("--ca-file", client_flags_.ca_file,
                    "PEM file of the certificate authorities an https service is checked against (default: the "
                    "system's)");
    app->add_flag("--json", client_flags_.json, "print one JSON object");
  }

  CLI::App* Selected() {
    CLI::App* app = &root_;
    for (;;) {
      auto subs = app->get_subcommands();
      if (subs.empty()) return app;
      app = subs.front();
    }
  }

  const Command* Find(const CLI::App* app) const {
    for (const Command& c : commands_)
      if (c.app == app) return &c;
    return &commands_.front();
  }

  // The positionals of the selected command; unknown flags and surplus or
  // missing arguments become errors here.
  Result<std::vector<std::string>> CheckExtras(const Command& cmd) {
    std::vector<std::string> positionals;
    std::vector<std::string> leftovers;
    for (const Command& c : commands_) {
      if (!c.app->parsed() && c.app != &root_) continue;
      for (const std::string& extra : c.app->remaining()) leftovers.push_back(extra);
    }
    for (const std::string& extra : leftovers) {
      if (extra.size() > 1 && extra[0] == '-' && extra != "--") {
        if (extra[1] == '-') {
          return Fail(usageError("unknown flag: {}", extra.substr(0, extra.find('='))));
        }
        return Fail(usageError("unknown shorthand flag: '{}' in {}", extra[1], extra));
      }
      if (extra != "--") positionals.push_back(extra);
    }
    if (cmd.app == &root_ && !positionals.empty())
      return Fail(usageError("unexpected arguments: {}", FormatList(positionals)));
    if (cmd.app == help_) return positionals;
    if (positionals.size() < cmd.min_args || positionals.size() > cmd.max_args) {
      if (cmd.max_args == 0)
        return Fail(Errorf("unknown command {} for {}", Quote(positionals[0]), Quote(Path(cmd.app))));
      return Fail(Errorf("accepts {} arg(s), received {}", cmd.max_args, positionals.size()));
    }
    return positionals;
  }

  std::string Path(const CLI::App* app) const {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
  }

  // The help of one command, even when the parse selected one of its
  // subcommands (CLI11's help() would answer for that one): after "vira
  // help", the root's help is wanted, not the help command's.
  std::string HelpText(const CLI::App* app) const {
    return app->get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
  }

  // "vira token create <name> ...": the whole command and what it takes.
  std::string Usage(const CLI::App* app) const {
    const std::string& args = Find(app)->args;
    return args.empty() ? Path(app) : Path(app) + " " + args;
  }

  // "vira help [command...]": the help of the named command.
  std::string HelpFor(const std::vector<std::string>& names) {
    CLI::App* app = &root_;
    for (const std::string& name : names) {
      CLI::App* next = nullptr;
      for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; }))
        if (sub->get_name() == name) next = sub;
      if (!next) return fmt::format("Unknown help topic {}\n{}", FormatList(names), HelpText(&root_));
      app = next;
    }
    return HelpText(app);
  }

  Error TranslateParseError(const CLI::ParseError& e) const {
    // Every parse failure is a usage error; CLI11's own text is kept.
    return usageError("{}", e.what());
  }

  Result<void> Print(const std::string& text) const { return options_.Stdout->Write(text); }

  static Result<int64_t> ParseInt64Flag(std::string_view flag, const std::string& value) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      std::string_view reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return Fail(
          usageError("invalid argument {} for {} flag: parse {}: {}", Quote(value), Quote(flag), Quote(value), reason));
    }
    return v;
  }

  const Options& options_;
  CLI::App root_;
  std::vector<Command> commands_;
  std::string config_value_;
  CLI::App *serve_, *token_, *create_, *list_, *reveal_, *revoke_, *help_;
  CLI::Option *http_addr_, *data_dir_, *keep_releases_;
  std::string http_addr_value_, data_dir_value_, keep_releases_value_;
  CLI::Option *permission_, *write_config_, *target_, *force_;
  TokenFlags token_flags_;
  CLI::App *deploy_, *releases_, *releases_list_, *releases_activate_, *releases_rollback_, *gc_;
  CLI::App *assets_, *assets_map_;
  AssetsFlags assets_flags_;
  ClientFlags client_flags_;
  std::vector<CLI::Option*> client_targets_;
  DeployFlags deploy_flags_;
  bool gc_dry_run_ = false;
};

}  // namespace

Result<void> ExecuteCommandTree(const Context& ctx, const std::vector<std::string>& args, const Options& options) {
  Tree tree(options);
  return tree.Execute(ctx, args);
}

}  // namespace vira::rizuvuz
