// Environment lookups and .env files.
//
// Every configuration step reads the environment through a LookupEnv. At the
// start of a run the command line replaces the process lookup by the merged
// lookup of LoadCommandEnv: the process environment first, then the values of
// the .env file beside the nearest vira.yaml. The process environment itself
// is never modified.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vira::config {

// A variable name -> its value, or nullopt when the variable is not set. A
// variable set to the empty text is found (an engaged empty string). An empty
// (default-constructed) LookupEnv finds nothing.
using LookupEnv = std::function<std::optional<std::string>(std::string_view name)>;

// The values of an environment file: variable name -> value.
using EnvValues = std::map<std::string, std::string, std::less<>>;

// The name of the environment file and its size limit.
inline constexpr std::string_view kEnvFileName = ".env";
inline constexpr int64_t kEnvFileMaxBytes = 1048576;
// The variable that names the environment file explicitly.
inline constexpr std::string_view kEnvFileVariable = "ROZAZEZ_VIRA_ENV_FILE";

// Asks env for name; an absent env finds nothing.
std::optional<std::string> lookup(const LookupEnv& env, std::string_view name);

// A lookup over the real process environment (getenv). Not used by tests.
LookupEnv ProcessLookupEnv();

// A lookup that finds exactly the given values (tests, fixed environments).
LookupEnv MapLookupEnv(EnvValues values);

// The absolute path of the environment file, which need not exist.
// - When env finds `name_variable`: its value, which must be an absolute path
//   ("%s is set but empty", "%s must be an absolute path"), lexically cleaned.
// - Otherwise the walk from `work_dir` (empty: the current directory) up to the
//   file-system root: the first directory holding one of `markers` as a
//   regular file (links followed) gives dir/.env; with no such directory the
//   result is start/.env.
// Errors: "resolve env file search path: %w", "inspect env file search path:
// %w", "inspect %s: %w" (a marker).
Result<std::string> ResolveEnvFilePath(std::string_view work_dir, std::string_view name_variable,
                                       const std::vector<std::string>& markers, const LookupEnv& env);

// Reads a .env file. A missing file gives an empty mapping. Errors:
// "inspect env file: %w", "env file %s must not be a symbolic link",
// "env file %s is not a regular file", "env file %s exceeds 1048576 bytes",
// "decode env file %s: %w".
Result<EnvValues> LoadEnvFile(const std::string& path);

// The merged lookup: base first (a found empty value wins too), then values.
// The returned lookup owns the values and is safe to call from any thread.
LookupEnv MergeLookupEnv(LookupEnv base, EnvValues values);

// The result of LoadCommandEnv.
struct CommandEnv {
  LookupEnv Lookup;  // the merged lookup
  std::string Path;  // the environment file's path (which need not exist)
};

// ResolveEnvFilePath, then LoadEnvFile, then MergeLookupEnv; errors of both
// are returned unchanged. When reading the file fails and `failed_path` is not
// null, it receives the path of the file that could not be read.
Result<CommandEnv> LoadCommandEnv(std::string_view work_dir, std::string_view name_variable,
                                  const std::vector<std::string>& markers, const LookupEnv& env,
                                  std::string* failed_path = nullptr);

}  // namespace vira::config
