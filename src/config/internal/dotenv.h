// Our dotenv reader.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/env.h"

namespace vira::config {

// Parses the content of a .env file. See dotenv.cpp for the grammar.
Result<EnvValues> ParseDotenv(std::string_view content);

}  // namespace vira::config
