// The default token operations: resolve the configuration, then one call of
// the local token service.
#include "config/vira.h"
#include "localtoken/service.h"
#include "rizuvuz/options.h"

namespace vira::rizuvuz {

// The returned function holds its own copy of LookupEnv and no reference to options, so it may be
// kept after options is gone.
CreateTokenFunc defaultCreateToken(const Options& options) {
  return
      [env = options.LookupEnv](const Context& ctx, const TokenCreateOptions& o) -> Result<localtoken::CreateResult> {
        // Resolved on each call, not when the function is made, and without the overrides that
        // serving passes.
        VIRA_TRY(config::VIRA cfg, config::ResolveVIRA(o.ConfigPath, env));
        return localtoken::NewService().Create(ctx, o.Name, o.Permission, o.WriteEnv, o.Target, o.Force, cfg);
      };
}

// Needs only the configuration path from its options, as listing picks no single token.
ListTokensFunc defaultListTokens(const Options& options) {
  return [env = options.LookupEnv](const Context& ctx, const TokenReadOptions& o) -> Result<std::vector<token::Token>> {
    VIRA_TRY(config::VIRA cfg, config::ResolveVIRA(o.ConfigPath, env));
    return localtoken::NewService().List(ctx, cfg);
  };
}

// The identifier goes to the service unchanged, so matching it to a token is the service's task.
RevealTokenFunc defaultRevealToken(const Options& options) {
  return [env = options.LookupEnv](const Context& ctx, const TokenRevealOptions& o) -> Result<token::Revealed> {
    VIRA_TRY(config::VIRA cfg, config::ResolveVIRA(o.ConfigPath, env));
    return localtoken::NewService().Reveal(ctx, o.Identifier, cfg);
  };
}

// Shares its options type with reveal, but returns the token's record instead of a Revealed.
RevokeTokenFunc defaultRevokeToken(const Options& options) {
  return [env = options.LookupEnv](const Context& ctx, const TokenRevealOptions& o) -> Result<token::Token> {
    VIRA_TRY(config::VIRA cfg, config::ResolveVIRA(o.ConfigPath, env));
    return localtoken::NewService().Revoke(ctx, o.Identifier, cfg);
  };
}

}  // namespace vira::rizuvuz
