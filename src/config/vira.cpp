/*
 * Builds the configuration in layers and checks the result once. ResolveVIRA starts from the
 * defaults in a local record, lets the YAML decoder, the environment and the command-line
 * overrides write over it in that order, and returns it only after Validate accepts it. The
 * integer and boolean settings are reached through the shared field tables, so the environment
 * names, the key lookup and the range checks follow the same rows. The path resolvers run
 * separately, to choose the file that a caller then passes to ResolveVIRA.
 */
#include "config/vira.h"

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "config/internal/int_fields.h"
#include "config/internal/numbers.h"
#include "config/internal/vira_internal.h"
#include "platform/platform.h"

namespace vira::config {
namespace {

// Go's net.SplitHostPort, with its reasons ("address %s: %s").
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) { return Failf("address {}: {}", hostport, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  std::string_view host;
  // A colon was found above, so the text is not empty and front() is valid.
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    // After the closing bracket the last colon must come at once. In "[::1]:8080" the bracket is
    // at 4 and the last colon at 5, so the host is "::1"; "[::1]:80:90" has its last colon at 8
    // and is refused for too many colons.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr(kTooManyColons);
      return addrErr(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
  }
  // For a bracketed host, j and k step past the pair already accepted, so just a second bracket is
  // reported; otherwise both are 0 and the whole text is searched.
  if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

}  // namespace

// An empty lookup function or an unset name leaves the field alone. A blank value is an error
// rather than a way to clear the field, and an accepted value is stored untrimmed.
Result<void> overrideStringFromEnv(const LookupEnv& env, std::string_view name, std::string* field) {
  if (!env) return Ok();
  std::optional<std::string> value = env(name);
  if (!value) return Ok();
  if (TrimSpace(*value).empty()) return Failf("{} is set but empty", name);
  *field = std::move(*value);
  return Ok();
}

Result<void> overrideInt64FromEnv(const LookupEnv& env, std::string_view name, int64_t* field) {
  if (!env) return Ok();
  std::optional<std::string> value = env(name);
  if (!value) return Ok();
  if (TrimSpace(*value).empty()) return Failf("{} is set but empty", name);
  // The untrimmed value is parsed, so surrounding spaces make it invalid syntax.
  auto parsed = ParseInt64(*value);
  if (!parsed) return Failf("{} must be a base-10 integer: {}", name, parsed.error());
  *field = *parsed;
  return Ok();
}

Result<void> overrideBoolFromEnv(const LookupEnv& env, std::string_view name, bool* field) {
  std::optional<std::string> value = lookup(env, name);
  if (!value) return Ok();
  std::string_view text = TrimSpace(*value);
  if (text.empty()) return Failf("{} is set but empty", name);
  // The match is exact after trimming: " 1 " is accepted, "TRUE" is not.
  if (text == "true" || text == "1") {
    *field = true;
  } else if (text == "false" || text == "0") {
    *field = false;
  } else {
    return Failf("{} must be true or false", name);
  }
  return Ok();
}

// Stops at the first bad variable, with the fields before it already overwritten; ResolveVIRA
// therefore passes its local record.
Result<void> applyVIRAEnvironment(VIRA* cfg, const LookupEnv& env) {
  VIRA_CHECK(overrideStringFromEnv(env, "ROZAZEZ_VIRA_HTTP_ADDR", &cfg->HTTPAddr));
  VIRA_CHECK(overrideStringFromEnv(env, "ROZAZEZ_VIRA_DATA_DIR", &cfg->DataDir));
  for (const internal::IntField& f : internal::kIntFields)
    VIRA_CHECK(overrideInt64FromEnv(env, f.variable, &(cfg->*f.field)));
  for (const internal::BoolField& f : internal::kBoolFields)
    VIRA_CHECK(overrideBoolFromEnv(env, f.variable, &(cfg->*f.field)));
  return Ok();
}

// The returned pointer points into cfg, so it must not outlive that record.
int64_t* IntSetting(VIRA& cfg, std::string_view key) {
  for (const internal::IntField& f : internal::kIntFields)
    if (f.key == key) return &(cfg.*f.field);
  return nullptr;
}

Result<void> Validate(VIRA* cfg) {
  if (cfg == nullptr) return Failf("vira config is required");
  if (TrimSpace(cfg->HTTPAddr).empty()) return Failf("httpAddr is required");
  auto split = splitHostPort(cfg->HTTPAddr);
  if (!split) return Failf("httpAddr is invalid: {}", split.error());
  const auto& [host, port] = *split;
  // An address such as ":8080" splits without error but has an empty host, so it is refused here.
  if (host.empty() || host.find_first_of(" \t\r\n/") != std::string::npos)
    return Failf("httpAddr must include a valid host");
  auto port_number = ParseInt64(port);
  if (!port_number || *port_number < 0 || *port_number > 65535)
    return Failf("httpAddr must include a numeric port from 0 to 65535");
  if (TrimSpace(cfg->DataDir).empty()) return Failf("dataDir is required");
  // Every later use hands the path to the system as a C string, which a NUL
  // would cut short: the directory acted on would be one of its ancestors.
  if (cfg->DataDir.find('\0') != std::string::npos) return Failf("dataDir must not contain a NUL character");
  if (!IsAbsPath(cfg->DataDir)) return Failf("dataDir must be an absolute path");
  std::string clean = CleanPath(cfg->DataDir);
  // A root is its own parent. Comparing the cleaned form also catches spellings such as
  // "/data/..", which cleans to "/".
  if (DirPath(clean) == clean) return Failf("dataDir must not be a filesystem root");
  for (const internal::IntField& f : internal::kIntFields) {
    // The least value comes from the table: 0 passes for bodyTimeoutSeconds, whose minimum is 0,
    // but fails for keepReleases, whose minimum is 1.
    if (cfg->*f.field >= f.min) continue;
    if (f.field == &VIRA::MaxCompressionRatio) return Failf("maxCompressionRatio must be at least 1");
    if (f.min == 0) return Failf("{} must not be negative", f.key);
    return Failf("{} must be a positive integer", f.key);
  }
  // Written last, so a record that fails any check keeps its DataDir as given.
  cfg->DataDir = std::move(clean);
  return Ok();
}

Result<std::optional<std::string>> resolveConfiguredVIRAConfigPath(std::string_view flag, const LookupEnv& env) {
  // A non-empty flag wins before the variable is looked up, so a blank variable causes no error
  // then.
  if (!flag.empty()) return CleanPath(flag);
  std::optional<std::string> value = lookup(env, kVIRAConfigVariable);
  // Having no path is not an error at this step: ResolveVIRAConfigPath turns it into one, while
  // ResolveVIRAServeConfigPath falls back to the default file.
  if (!value) return std::optional<std::string>();
  if (TrimSpace(*value).empty()) return Failf("{} is set but empty", kVIRAConfigVariable);
  return CleanPath(*value);
}

Result<std::string> ResolveVIRAConfigPath(std::string_view flag, const LookupEnv& env) {
  VIRA_TRY(std::optional<std::string> path, resolveConfiguredVIRAConfigPath(flag, env));
  if (!path) return Failf("vira configuration path is required; use --config or {}", kVIRAConfigVariable);
  return std::move(*path);
}

Result<std::string> ResolveVIRAServeConfigPath(std::string_view flag, const LookupEnv& env, std::string_view work_dir) {
  VIRA_TRY(std::optional<std::string> path, resolveConfiguredVIRAConfigPath(flag, env));
  // A path that was named explicitly is returned without being inspected; the checks below apply
  // to the default file alone.
  if (path) return std::move(*path);
  auto dir = platform::AbsPath(work_dir.empty() ? std::string_view(".") : work_dir);
  if (!dir) return Failf("resolve current directory: {}", dir.error());
  std::string candidate = JoinPath(*dir, kVIRAConfigFileName);
  auto info = platform::LstatInfo(candidate);
  if (!info) {
    // Only a missing file gets the advice to name one; any other failure is reported with its own
    // cause.
    if (IsNotExist(info.error()))
      return Failf("vira configuration path is required; no {} found in {}; use --config or {}", kVIRAConfigFileName,
                   *dir, kVIRAConfigVariable);
    return Failf("inspect {}: {}", candidate, info.error());
  }
  if (info->type != platform::FileType::kRegular) return Failf("{} must be a regular file", candidate);
  return candidate;
}

Result<VIRA> ResolveVIRA(std::string_view config_path, const LookupEnv& env, const VIRAOverrides& overrides) {
  if (TrimSpace(config_path).empty()) return Failf("vira configuration path is required");
  const std::string path(config_path);
  VIRA cfg;
  VIRA_CHECK(decodeStrictSingleDocument(path, &cfg));
  VIRA_CHECK(applyVIRAEnvironment(&cfg, env));
  // Overrides are assigned unchecked and come before Validate, so an override of 0 for
  // KeepReleases replaces the file's value and is then refused.
  if (overrides.HTTPAddr) cfg.HTTPAddr = *overrides.HTTPAddr;
  if (overrides.DataDir) cfg.DataDir = *overrides.DataDir;
  if (overrides.KeepReleases) cfg.KeepReleases = *overrides.KeepReleases;
  if (auto valid = Validate(&cfg); !valid) return Failf("validate {}: {}", path, valid.error());
  return cfg;
}

}  // namespace vira::config
