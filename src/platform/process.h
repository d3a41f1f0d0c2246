// Running another program and reading what it prints.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vira::platform {

struct ProcessOutput {
  // 128 + the signal's number when a signal ended it; on Windows the code as
  // the process left it (an NTSTATUS such as 0xC0000005 after a crash).
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

// Runs argv[0] (looked up on PATH) with argv as its arguments, in dir, with
// the caller's environment and no standard input. No shell sees the
// arguments, so none of them is ever read as a command. Each stream is
// capped at max_output bytes ("<program> printed more than <n> bytes").
// Cancelling ctx kills the program. Errors: "run <program>: <reason>" when it
// cannot be started or waited for. On Windows argv[0] is found as
// internal/program_path.h says (PATH only, no batch files).
Result<ProcessOutput> RunProcess(const Context& ctx, const std::vector<std::string>& argv, const std::string& dir,
                                 size_t max_output = 16 << 20);

// Whether fd is a terminal (a progress line is drawn only there). On Windows:
// a console that draws escape sequences, which this call turns on.
bool IsTerminal(int fd);

}  // namespace vira::platform
