// The command line a Windows program is started with: one string that the
// child's C runtime (or CommandLineToArgvW) splits into its argv again.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vira::platform::internal {

// argv joined so that the child's parser gives back exactly argv, whatever
// the arguments hold (spaces, quotes, backslashes, the empty string), so no
// argument can run into the next or change what runs. argv[0] follows the
// rule for the program's name, which knows no escapes: a quote in it fails.
// Text that Wide refuses (invalid UTF-8, a NUL) fails too.
Result<std::wstring> CommandLine(const std::vector<std::string>& argv);

}  // namespace vira::platform::internal
