// What the entry point hands to Run: streams, environment, build values and
// the replaceable operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "config/env.h"
#include "localtoken/service.h"
#include "token/token.h"

namespace vira::rizuvuz {

// What the serve command passes to the Serve operation. The optional fields
// are present only when their flag stands on the command line.
struct ServeOptions {
  std::string ConfigPath;
  std::optional<std::string> HTTPAddr;
  std::optional<std::string> DataDir;
  std::optional<int64_t> KeepReleases;
};

using ServeFunc = std::function<Result<void>(const Context&, const ServeOptions&)>;

struct TokenCreateOptions {
  std::string ConfigPath;
  std::string Name;
  token::Permission Permission;
  std::string WriteEnv;  // may be empty
  std::string Target;    // may be empty
  bool Force = false;
};

struct TokenReadOptions {
  std::string ConfigPath;
};

struct TokenRevealOptions {
  std::string ConfigPath;
  std::string Identifier;  // token ID or name
};

using CreateTokenFunc = std::function<Result<localtoken::CreateResult>(const Context&, const TokenCreateOptions&)>;
using ListTokensFunc = std::function<Result<std::vector<token::Token>>(const Context&, const TokenReadOptions&)>;
using RevealTokenFunc = std::function<Result<token::Revealed>(const Context&, const TokenRevealOptions&)>;
using RevokeTokenFunc = std::function<Result<token::Token>(const Context&, const TokenRevealOptions&)>;

struct Options {
  std::string WorkDir;            // empty: the process's current directory
  Writer* Stdout = nullptr;       // null: discard
  Writer* Stderr = nullptr;       // null: discard
  bool StderrIsTerminal = false;  // a live progress line is drawn there only then
  config::LookupEnv LookupEnv;    // empty: finds nothing
  // Set by Run: LookupEnv as it was given, before the .env beside vira.yaml
  // is merged in. The client commands read this one: the service's
  // configuration file has no say over where a deploy sends its token or
  // keeps its cache and temporary files.
  config::LookupEnv ProcessEnv;
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  // Replaceable operations; an empty one means the default.
  ServeFunc Serve;
  CreateTokenFunc CreateToken;
  ListTokensFunc ListTokens;
  RevealTokenFunc RevealToken;
  RevokeTokenFunc RevokeToken;
};

// The default operations for these options.
ServeFunc defaultServe(const Options& options);
CreateTokenFunc defaultCreateToken(const Options& options);
ListTokensFunc defaultListTokens(const Options& options);
RevealTokenFunc defaultRevealToken(const Options& options);
RevokeTokenFunc defaultRevokeToken(const Options& options);

}  // namespace vira::rizuvuz
