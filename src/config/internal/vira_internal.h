// Internal steps of configuration resolution, exposed to the package's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/vira.h"

namespace vira::config {

// The path from the flag or ROZAZEZ_VIRA_CONFIG, lexically cleaned; nullopt
// when neither names one.
Result<std::optional<std::string>> resolveConfiguredVIRAConfigPath(std::string_view flag, const LookupEnv& env);

// Decodes the single YAML document of the file at path into *cfg (keys the
// file does not name keep their values).
Result<void> decodeStrictSingleDocument(const std::string& path, VIRA* cfg);

// The twelve ROZAZEZ_VIRA_* variables over *cfg, in table order.
Result<void> applyVIRAEnvironment(VIRA* cfg, const LookupEnv& env);
Result<void> overrideStringFromEnv(const LookupEnv& env, std::string_view name, std::string* field);
Result<void> overrideInt64FromEnv(const LookupEnv& env, std::string_view name, int64_t* field);

}  // namespace vira::config
