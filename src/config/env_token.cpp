#include "config/env_token.h"

namespace vira::config {

const Error ErrTargetTokenAlreadyExists = Error::Sentinel("target token already exists");

std::string TokenEnvKey(std::string_view) { return std::string(kTokenEnvBase); }

bool validName(std::string_view) { return false; }

Result<void> PreflightEnvTokenWrite(const std::string&, std::string_view, bool) {
  return Failf("PreflightEnvTokenWrite: not implemented yet");
}

Result<void> SaveEnvToken(const std::string&, std::string_view, std::string_view, bool) {
  return Failf("SaveEnvToken: not implemented yet");
}

}  // namespace vira::config
