// The request target split into its decoded path and raw query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vira::http::internal {

struct Target {
  std::string path;       // percent-decoded
  std::string raw_query;  // after the first "?", as sent
};

// Accepts the origin form ("/a/b?q"), the absolute form
// ("http://host/a/b?q", whose path is used) and "*". Nothing for any other
// form or for a malformed percent escape.
std::optional<Target> ParseTarget(std::string_view target);

}  // namespace vira::http::internal
