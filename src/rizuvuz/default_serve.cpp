#include "config/vira.h"
#include "rizuvuz/options.h"

namespace vira::rizuvuz {

ServeFunc defaultServe(const Options& options) {
  return [options](const Context&, const ServeOptions& serve) -> Result<void> {
    config::VIRAOverrides overrides{serve.HTTPAddr, serve.DataDir, serve.KeepReleases};
    VIRA_TRY(config::VIRA cfg, config::ResolveVIRA(serve.ConfigPath, options.LookupEnv, overrides));
    (void)cfg;
    return Fail(Error("the HTTP service is not available in this build"));
  };
}

}  // namespace vira::rizuvuz
