// The version text printed by --version.
#pragma once

#include <string>
#include <string_view>

namespace vira::version {

// Three lines, no final line feed:
//   Version: <version or unknown>
//   Commit: <commit or unknown>
//   Build Time: <build date as YYYY-MM-DD hh:mm:ss +hh:mm, unknown, or as given>
std::string Format(std::string_view version, std::string_view commit, std::string_view build_date);

// The build date rewritten as above; a text that is no known time form is
// returned trimmed and otherwise unchanged.
std::string formatBuildDate(std::string_view build_date);

}  // namespace vira::version
