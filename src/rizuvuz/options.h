// What the entry point hands to Run: streams, environment, build values and
// the replaceable operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "config/env.h"

namespace vira::rizuvuz {

// What the serve command passes to the Serve operation. The optional fields
// are present only when their flag stands on the command line.
struct ServeOptions {
  std::string ConfigPath;
  std::optional<std::string> HTTPAddr;
  std::optional<std::string> DataDir;
  std::optional<int64_t> KeepReleases;
};

using ServeFunc = std::function<Result<void>(const Context&, const ServeOptions&)>;

struct Options {
  std::string WorkDir;             // empty: the process's current directory
  Writer* Stdout = nullptr;        // null: discard
  Writer* Stderr = nullptr;        // null: discard
  config::LookupEnv LookupEnv;     // empty: finds nothing
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  ServeFunc Serve;                 // empty: defaultServe
};

// The service's default Serve operation for these options.
ServeFunc defaultServe(const Options& options);

}  // namespace vira::rizuvuz
