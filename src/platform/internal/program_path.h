// Where the program RunProcess starts lives, on Windows.
#pragma once

#include <string>

#include "base/error.h"

namespace vira::platform::internal {

// The full path of program. A name with a directory in it is taken as it
// is; a bare name is looked up in the absolute directories of PATH only,
// never in the current directory or vira's own (which Windows itself would
// search first), so a checkout that holds a git.exe cannot stand in for
// git. A name without an extension gets ".exe". Batch files (.bat, .cmd)
// are refused: cmd.exe would read their arguments as commands. Errors: a
// SysError ENOENT "no such file or directory" when nothing is found.
Result<std::wstring> FindProgram(const std::string& program);

}  // namespace vira::platform::internal
