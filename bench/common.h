// The harness shared by the benchmark programs: options, a scratch
// directory removed on every way out, and median timing.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vira::bench {

struct Options {
  std::string dir = "/tmp";  // where the scratch directory goes
  int reps = 5;
};

namespace internal {
inline std::string program = "bench";
inline std::string scratch;
}  // namespace internal

// Prints "<program>: <what>", removes the scratch directory and exits 1.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", internal::program.c_str(), what.c_str());
  if (!internal::scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(internal::scratch, ec);
  }
  std::exit(1);
}

// Reads --dir DIR and --reps N; anything else ends the program with a usage line.
inline Options ParseOptions(const std::string& program, int argc, char** argv) {
  internal::program = program;
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      options.dir = argv[++i];
    } else if (arg == "--reps" && i + 1 < argc) {
      options.reps = std::max(1, std::atoi(argv[++i]));
    } else {
      Die("usage: " + program + " [--dir DIR] [--reps N]");
    }
  }
  return options;
}

// A fresh directory in options.dir that Die and RemoveScratch remove.
inline std::string MakeScratch(const Options& options, const std::string& name) {
  std::string path = options.dir + "/vira-bench-" + name + "-XXXXXX";
  if (!::mkdtemp(path.data())) Die("mkdtemp in " + options.dir);
  internal::scratch = path;
  return path;
}

inline void RemoveScratch() {
  std::filesystem::remove_all(internal::scratch);
  internal::scratch.clear();
}

inline double Seconds(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of reps timed runs; `reset` runs untimed before each.
inline double Median(int reps, const std::function<void()>& reset, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    reset();
    times.push_back(Seconds(run));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs a shell command; a failure ends the program.
inline void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) Die("command failed: " + command);
}

}  // namespace vira::bench
