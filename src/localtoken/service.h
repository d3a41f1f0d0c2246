// Token operations on the service's database from the host, without the HTTP
// API and without the instance lock: every call opens the database, does one
// thing and closes it again, so it runs beside a serving process (SQLite's
// locking keeps the two apart).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/vira.h"
#include "token/token.h"

namespace vira::database {
class DB;
}

namespace vira::localtoken {

struct CreateResult {
  token::Created Created;
  std::string EnvPath;  // empty when no .env write was asked for
  std::string Target;   // empty when no .env write was asked for
};

// Four replaceable operations; an empty one means the default.
struct Service {
  std::function<Result<std::unique_ptr<database::DB>>(const Context&, const std::string& path)> openDatabase;
  std::function<Result<void>(const std::string& env_path, const std::string& target, bool force)> preflightEnvWrite;
  std::function<Result<void>(const std::string& env_path, const std::string& target, const std::string& secret,
                             bool force)>
      saveEnvToken;
  std::function<Result<void>(const Context&, database::DB&, const std::string& id)> revokeCreated;

  // Creates a token and, with env_path, writes its secret there under the
  // target's variable. The .env file is checked before the token exists; if
  // the write fails afterwards the token is revoked again under a 5-second
  // deadline of its own, so a cancelled command still compensates.
  // Errors: "--target requires --write-env", "--target is required with
  // --write-env", "--force requires --write-env", "preflight env file: %w",
  // "env write failed; token %s was revoked: %w", "env write failed and
  // compensation revoke failed for token %s; manual admin action is required
  // (env error: %v; revoke error: %v)", and those of the data directory,
  // database and token store unchanged.
  Result<CreateResult> Create(const Context& ctx, const std::string& name, const token::Permission& permission,
                              const std::string& env_path, const std::string& target, bool force,
                              const config::VIRA& cfg) const;
  Result<std::vector<token::Token>> List(const Context& ctx, const config::VIRA& cfg) const;
  Result<token::Revealed> Reveal(const Context& ctx, const std::string& identifier, const config::VIRA& cfg) const;
  Result<token::Token> Revoke(const Context& ctx, const std::string& identifier, const config::VIRA& cfg) const;
};

inline Service NewService() { return Service{}; }

}  // namespace vira::localtoken
