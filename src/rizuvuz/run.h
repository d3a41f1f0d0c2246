// The command line: loads the environment file, builds the command tree,
// runs one command and maps its failure to an exit code.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "rizuvuz/options.h"

namespace vira::rizuvuz {

// Runs the command named by args (without the program name). Writes only to
// the options' streams and returns the exit code: 0 success, 1 runtime
// error, 2 usage, parser or environment-file error.
int Run(const Context& ctx, const std::vector<std::string>& args, Options options);

}  // namespace vira::rizuvuz
