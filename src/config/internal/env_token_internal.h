// Internal steps of the .env token writer, exposed to the package's tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vira::config {

Result<void> writeEnvToken(const std::string& path, std::string_view target, std::string_view secret, bool force,
                           bool preflight);

// The whole file; empty for a missing file.
Result<std::string> readEnvFileForUpdate(const std::string& path);

// Succeeds when `after`, read as the .env reader reads it, maps key to secret
// and every other variable to its value in `before`. The line rule of
// upsertEnvValue does not know quoting: a line inside another variable's
// multi-line quoted value can look like key's definition, and replacing it
// would hide the secret in that variable while key stays undefined.
Result<void> checkReadBack(std::string_view before, std::string_view after, std::string_view key,
                           std::string_view secret);

// The new content with key=value inserted or (force) replaced.
Result<std::string> upsertEnvValue(std::string_view content, std::string_view key, std::string_view value, bool force);

// The variable a line defines, or empty.
std::string envLineKey(std::string_view line);

bool validEnvKey(std::string_view text);

}  // namespace vira::config
