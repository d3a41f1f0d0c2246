// The service configuration record and its resolution.
//
// Precedence, highest first: command-line override, environment variable
// (through a LookupEnv), key in the YAML file, built-in default. Validation
// runs once on the merged result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/env.h"

namespace vira::config {

// The configuration file's default name, and the variable that names it.
inline constexpr std::string_view kVIRAConfigFileName = "vira.yaml";
inline constexpr std::string_view kVIRAConfigVariable = "ROZAZEZ_VIRA_CONFIG";

// The configuration record. A default-constructed VIRA holds the built-in
// defaults (DataDir has none).
struct VIRA {
  std::string HTTPAddr = "127.0.0.1:8080";
  std::string DataDir;
  int64_t KeepReleases = 10;
  int64_t RequestBytes = 268435456;
  int64_t MetadataBytes = 65536;
  int64_t ManifestBytes = 16777216;
  int64_t ManifestAssets = 20000;
  int64_t FileBytes = 67108864;
  int64_t UnpackedBytes = 1073741824;
  int64_t Entries = 20000;
  int64_t CompressionRatioThresholdBytes = 16777216;
  int64_t MaxCompressionRatio = 100;
  // How many of the newest previews (releases published without going live,
  // and never live since) retention keeps; they do not count against
  // KeepReleases.
  int64_t KeepPreviews = 5;
  // A request body that delivers no byte for this long is cut off, so a
  // stalled upload does not hold a worker and its spool for ever.
  int64_t BodyIdleTimeoutSeconds = 60;
  // A request body still coming this long after its first read is cut off,
  // however steadily it trickles (0: no bound).
  int64_t BodyTimeoutSeconds = 0;
  // Garbage collection leaves unreferenced assets written within this many
  // seconds alone (0: none is spared).
  int64_t GCMinAssetAgeSeconds = 0;
  // Failure events answered with 500 carry the error's text with its causes
  // as one more attribute, "error".
  bool LogErrorText = false;

  bool operator==(const VIRA&) const = default;
};

// The command-line overrides of `vira serve`; a present value replaces the
// field whatever it is (an empty text or 0 included).
struct VIRAOverrides {
  std::optional<std::string> HTTPAddr{};
  std::optional<std::string> DataDir{};
  std::optional<int64_t> KeepReleases{};
};

// Reads the YAML file at config_path strictly, overlays the environment and
// the overrides, and validates. Errors: "vira configuration path is required",
// "open %s: %w", "decode %s: %w", "decode %s: multiple YAML documents are not
// allowed", "%s is set but empty", "%s must be a base-10 integer: %w",
// "validate %s: %w".
Result<VIRA> ResolveVIRA(std::string_view config_path, const LookupEnv& env, const VIRAOverrides& overrides = {});

// Checks the record (null: "vira config is required"); on success DataDir has
// been replaced by its cleaned form, and nothing else has changed.
Result<void> Validate(VIRA* cfg);

// The integer setting whose vira.yaml key is `key` ("fileBytes", ...), for
// a client that learns a service's settings under those names; null for a
// key that names no integer setting.
int64_t* IntSetting(VIRA& cfg, std::string_view key);

// The path from --config (flag, non-empty) or ROZAZEZ_VIRA_CONFIG, lexically
// cleaned. Errors: "%s is set but empty", "vira configuration path is
// required; use --config or ROZAZEZ_VIRA_CONFIG".
Result<std::string> ResolveVIRAConfigPath(std::string_view flag, const LookupEnv& env);

// As ResolveVIRAConfigPath, but with neither flag nor variable the result is
// vira.yaml in work_dir (empty: the current directory), made absolute, which
// must exist as a regular file (not a symbolic link). Errors besides the
// above: "vira configuration path is required; no vira.yaml found in %s; use
// --config or ROZAZEZ_VIRA_CONFIG", "resolve current directory: %w",
// "inspect %s: %w", "%s must be a regular file".
Result<std::string> ResolveVIRAServeConfigPath(std::string_view flag, const LookupEnv& env,
                                               std::string_view work_dir = {});

}  // namespace vira::config
