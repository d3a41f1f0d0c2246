#include "rizuvuz/command_tree.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>

#include "base/encoding.h"
#include "rizuvuz/errors.h"
#include "rizuvuz/internal/command_table.h"
#include "version/version.h"

namespace vira::rizuvuz {

namespace internal {

namespace {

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
  // commands: vira itself first, then each parent before its children.
  Tree(const Options& options, std::span<const CommandRow> commands) : options_(options) {
    // Set first: subcommands take their parent's formatter when added.
    root_.formatter(std::make_shared<UsageFormatter>([this](const CLI::App* app) { return Usage(app); }));
    root_.name("vira");
    root_.set_help_flag("-h,--help", "help for vira");
    root_.set_version_flag("-v,--version", version::Format(options.Version, options.Commit, options.BuildDate),
                           "version for vira");
    root_.require_subcommand(0, 1);
    for (const CommandRow& row : commands) {
      if (row.path.empty()) {
        root_.description(std::string(row.summary));
        Register(&root_, row);
        continue;
      }
      size_t space = row.path.rfind(' ');
      CLI::App* parent = space == std::string_view::npos ? &root_ : FindPath(row.path.substr(0, space));
      if (!parent) continue;  // no row for its parent: the command cannot be reached
      std::string name(space == std::string_view::npos ? row.path : row.path.substr(space + 1));
      parent->require_subcommand(0, 1);
      CLI::App* app = parent->add_subcommand(name, std::string(row.summary));
      app->set_help_flag("-h,--help", "help for " + name);
      Register(app, row);
      // After the add: a subcommand takes its parent's heading as its own.
      app->group(std::string(row.group));
      if (row.add_flags) row.add_flags(*app, values_);
    }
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

    const Command* cmd = Find(Selected());
    if (!cmd || !cmd->row->run) return Fail(Errorf("unknown command {}", Quote(Path(Selected()))));
    Invocation invocation;
    invocation.command = cmd->row;
    invocation.values = &values_;
    VIRA_TRY(invocation.args, CheckExtras(*cmd));
    invocation.common.config_given = Given("--config");
    invocation.common.config_path = values_.config;
    invocation.given = [this](std::string_view flag) { return Given(flag); };
    invocation.help = [this](const std::vector<std::string>& words) { return HelpFor(words); };
    return cmd->row->run(ctx, options_, invocation);
  }

 private:
  struct Command {
    CLI::App* app;
    const CommandRow* row;
  };

  void Register(CLI::App* app, const CommandRow& row) {
    commands_.push_back({app, &row});
    app->allow_extras();
    app->add_option("--config", values_.config, "path to the vira YAML configuration");
  }

  CLI::App* FindPath(std::string_view path) const {
    for (const Command& c : commands_)
      if (c.row->path == path) return c.app;
    return nullptr;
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
    return nullptr;
  }

  // Whether any command's flag of this name stands on the command line:
  // --config is every command's, and only the selected command's own flags
  // can have been parsed.
  bool Given(std::string_view flag) const {
    for (const Command& c : commands_) {
      const CLI::Option* opt = c.app->get_option_no_throw(std::string(flag));
      if (opt && opt->count() > 0) return true;
    }
    return false;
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
    if (positionals.size() < cmd.row->min_args || positionals.size() > cmd.row->max_args) {
      if (cmd.row->max_args == 0)
        return Fail(Errorf("unknown command {} for {}", Quote(positionals[0]), Quote(Path(cmd.app))));
      return Fail(Errorf("accepts {} arg(s), received {}", cmd.row->max_args, positionals.size()));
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
    const Command* cmd = Find(app);
    std::string_view args = cmd ? cmd->row->args : "";
    return args.empty() ? Path(app) : Path(app) + " " + std::string(args);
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

  const Options& options_;
  CLI::App root_;
  std::vector<Command> commands_;
  FlagValues values_;
};

}  // namespace

Result<void> ExecuteCommands(const Context& ctx, const std::vector<std::string>& args, const Options& options,
                             std::span<const CommandRow> commands) {
  Tree tree(options, commands);
  return tree.Execute(ctx, args);
}

}  // namespace internal

Result<void> ExecuteCommandTree(const Context& ctx, const std::vector<std::string>& args, const Options& options) {
  return internal::ExecuteCommands(ctx, args, options, internal::Commands());
}

}  // namespace vira::rizuvuz
