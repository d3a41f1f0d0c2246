// The commands of vira as one table: what each is called, what it takes,
// where its parent's help lists it and what runs it. The tree
// (command_tree.cpp) is built from the rows and runs the row of the command
// the parse selected; a command without a row cannot be selected, so the
// only default of the dispatch is "unknown command".
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rizuvuz/commands.h"
#include "rizuvuz/options.h"

namespace CLI {
class App;
}

namespace vira::rizuvuz::internal {

// Where the parser stores the flags' values. One per tree: only the selected
// command's flags are ever set.
struct FlagValues {
  std::string config;                              // every command's --config
  std::string http_addr, data_dir, keep_releases;  // serve's, as written
  TokenFlags token;
  ClientFlags client;
  DeployFlags deploy;
  AssetsFlags assets;
  bool gc_dry_run = false;
};

struct CommandRow;

// The parse, as the selected command's runner sees it.
struct Invocation {
  const CommandRow* command = nullptr;
  const FlagValues* values = nullptr;
  CommandFlags common;                               // --config, wherever it stood
  std::vector<std::string> args;                     // the positional arguments, counted against the row's bounds
  std::function<bool(std::string_view flag)> given;  // the flag stands on the command line
  // The help text of the command these words name after "vira", or the
  // "Unknown help topic" text.
  std::function<std::string(const std::vector<std::string>& words)> help;

  std::string FirstArg() const { return args.empty() ? std::string() : args.front(); }
};

using Runner = Result<void> (*)(const Context& ctx, const Options& options, const Invocation& invocation);

struct CommandRow {
  std::string_view path;     // the words after "vira" ("token create"); empty for vira itself
  std::string_view summary;  // its line in the parent's help; vira's description
  std::size_t min_args;
  std::size_t max_args;
  std::string_view args;                                 // the rest of its usage line ("<id|name>")
  std::string_view group;                                // the heading its parent's help lists it under
  void (*add_flags)(CLI::App& app, FlagValues& values);  // beside --config and --help; may be null
  Runner run;
};

// vira's commands, each parent before its children, in the order help lists them.
std::span<const CommandRow> Commands();

// Parses args against commands and runs the selected command's runner.
// Help and version output go to the options' Stdout. Errors carry exit codes
// where the tree knows them; an error without one is the parser's own.
Result<void> ExecuteCommands(const Context& ctx, const std::vector<std::string>& args, const Options& options,
                             std::span<const CommandRow> commands);

}  // namespace vira::rizuvuz::internal
