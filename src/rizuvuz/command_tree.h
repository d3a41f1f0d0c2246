// The command tree of vira, on CLI11.
//
// CLI11 parses; this layer decides what the parse means. Every command
// accepts extra arguments so that unknown flags and surplus positionals come
// back to us and are reported in our words, with our exit codes.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rizuvuz/options.h"

namespace vira::rizuvuz {

// Parses args and runs the selected command. Help and version output go to
// the options' Stdout. Errors carry exit codes where this layer knows them;
// an error without one is the parser's own and exits 2.
Result<void> ExecuteCommandTree(const Context& ctx, const std::vector<std::string>& args, const Options& options);

}  // namespace vira::rizuvuz
