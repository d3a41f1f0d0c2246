#include "config/vira.h"
#include "logging/logger.h"
#include "platform/open_files.h"
#include "rizuvuz/options.h"
#include "server/server.h"

namespace vira::rizuvuz {

ServeFunc defaultServe(const Options& options) {
  return [options](const Context& ctx, const ServeOptions& serve) -> Result<void> {
    // Every connection holds a socket. Failing to raise the limit leaves the
    // service as capable as before, and running out of descriptors only
    // delays new connections (the accept loop waits for some to end), so a
    // failure here is no reason not to start.
    (void)platform::RaiseOpenFileLimit();
    config::VIRAOverrides overrides{serve.HTTPAddr, serve.DataDir, serve.KeepReleases};
    VIRA_TRY(config::VIRA cfg, config::ResolveVIRA(serve.ConfigPath, options.LookupEnv, overrides));
    server::Server srv;
    srv.Logger = logging::NewJSON(*options.Stderr);
    srv.Version = options.Version;
    return srv.Serve(ctx, cfg);
  };
}

}  // namespace vira::rizuvuz
