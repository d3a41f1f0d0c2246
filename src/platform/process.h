// Running another program and reading what it prints.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vira::platform {

struct ProcessOutput {
  int ExitCode = 0;  // 128 + the signal's number when a signal ended it
  std::string Stdout;
  std::string Stderr;
};

// Runs argv[0] (looked up on PATH) with argv as its arguments, in dir, with
// the caller's environment and no standard input. No shell sees the
// arguments, so none of them is ever read as a command. Each stream is
// capped at max_output bytes ("<program> printed more than <n> bytes").
// Cancelling ctx kills the program. Errors: "run <program>: <reason>" when it
// cannot be started or waited for.
Result<ProcessOutput> RunProcess(const Context& ctx, const std::vector<std::string>& argv, const std::string& dir,
                                 size_t max_output = 16 << 20);

// Whether fd is a terminal (a progress line is drawn only there).
bool IsTerminal(int fd);

}  // namespace vira::platform
