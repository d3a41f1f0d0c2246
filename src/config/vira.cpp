#include "config/vira.h"

#include "config/internal/vira_internal.h"

namespace vira::config {

Result<VIRA> ResolveVIRA(std::string_view, const LookupEnv&, const VIRAOverrides&) {
  return Failf("ResolveVIRA: not implemented yet");
}

Result<void> Validate(VIRA*) { return Failf("Validate: not implemented yet"); }

Result<std::string> ResolveVIRAConfigPath(std::string_view, const LookupEnv&) {
  return Failf("ResolveVIRAConfigPath: not implemented yet");
}

Result<std::string> ResolveVIRAServeConfigPath(std::string_view, const LookupEnv&,
                                               std::string_view) {
  return Failf("ResolveVIRAServeConfigPath: not implemented yet");
}

}  // namespace vira::config
