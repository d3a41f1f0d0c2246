// The commands of the tree; each reads the flags the parser collected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rizuvuz/options.h"

namespace vira::rizuvuz {

// The inherited --config flag.
struct CommandFlags {
  bool config_given = false;  // --config stands on the command line
  std::string config_path;
};

struct ServeFlags {
  std::optional<std::string> http_addr;
  std::optional<std::string> data_dir;
  std::optional<int64_t> keep_releases;
};

struct TokenFlags {
  std::string permission;
  bool permission_given = false;
  std::string write_env;
  std::string write_config;
  bool write_config_given = false;
  std::string target;
  bool target_given = false;
  bool force = false;
};

// The flags every client command takes: where the service is and which
// token to send.
struct ClientFlags {
  std::string url;  // empty: ROZAZEZ_VIRA_URL
  std::string target;
  bool target_given = false;
  bool insecure_http = false;
  std::string ca_file;
  bool json = false;
};

struct DeployFlags {
  std::string assets;
  std::string source;               // the Git work tree; empty: the one holding the site
  std::vector<std::string> themes;  // "<name>=<commit>"
  std::string commit;
  std::vector<std::string> dirty_sources;
  std::vector<std::string> include_dotfiles;  // dot-files to publish on purpose
  std::string build_duration_ms;
  std::string connections;
  bool dry_run = false;
  bool force = false;
  bool repair = false;
  bool preview = false;
  std::string site_url;  // where the site is read; empty: ROZAZEZ_VIRA_SITE_URL, else the service URL's origin
};

struct AssetsFlags {
  std::string output;  // empty: stdout
  std::string prefix;  // empty: the store's own /assets/
};

// The configuration path for serve: flag, variable, or vira.yaml in the work
// directory.
Result<std::string> resolveServeConfigPath(const Options& options, const CommandFlags& flags);
// The configuration path from the flag or the variable.
Result<std::string> resolveConfigPath(const Options& options, const CommandFlags& flags);

Result<void> RunServe(const Context& ctx, const Options& options, const CommandFlags& flags, const ServeFlags& serve);
Result<void> RunTokenCreate(const Context& ctx, const Options& options, const CommandFlags& flags,
                            const TokenFlags& token, const std::string& name);
Result<void> RunTokenList(const Context& ctx, const Options& options, const CommandFlags& flags);
Result<void> RunTokenReveal(const Context& ctx, const Options& options, const CommandFlags& flags,
                            const std::string& identifier);
Result<void> RunDeploy(const Context& ctx, const Options& options, const ClientFlags& client, const DeployFlags& deploy,
                       const std::string& site_dir);
Result<void> RunReleasesList(const Context& ctx, const Options& options, const ClientFlags& client);
Result<void> RunReleasesActivate(const Context& ctx, const Options& options, const ClientFlags& client,
                                 const std::string& id);
Result<void> RunReleasesRollback(const Context& ctx, const Options& options, const ClientFlags& client);
Result<void> RunAssetsMap(const Context& ctx, const Options& options, const AssetsFlags& flags, const std::string& dir);
Result<void> RunGC(const Context& ctx, const Options& options, const ClientFlags& client, bool dry_run);
Result<void> RunTokenRevoke(const Context& ctx, const Options& options, const CommandFlags& flags,
                            const std::string& identifier);

}  // namespace vira::rizuvuz
