/*
 * Finds a project's environment file, reads it under a size limit and layers its values beneath an
 * existing lookup. LoadCommandEnv runs these steps in that order and stops at the first error. The
 * map-backed lookups are closures holding a shared pointer to a const map, so copies of a lookup
 * use the same values and nothing changes them after construction.
 */
#include "config/env.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/io.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "config/internal/dotenv.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::config {

std::optional<std::string> lookup(const LookupEnv& env, std::string_view name) {
  // Calling an empty std::function throws std::bad_function_call; this test turns that case into
  // "not set".
  if (!env) return std::nullopt;
  return env(name);
}

LookupEnv ProcessLookupEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, which a string_view does not promise, hence the
    // temporary string. A null result means unset, while an empty value is returned as found.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

LookupEnv MapLookupEnv(EnvValues values) {
  auto shared = std::make_shared<const EnvValues>(std::move(values));
  return [shared](std::string_view name) -> std::optional<std::string> {
    auto it = shared->find(name);
    if (it == shared->end()) return std::nullopt;
    return it->second;
  };
}

LookupEnv MergeLookupEnv(LookupEnv base, EnvValues values) {
  auto file = std::make_shared<const EnvValues>(std::move(values));
  return [base = std::move(base), file](std::string_view name) -> std::optional<std::string> {
    // This tests whether a value was found, not whether it has text: a variable set to "" in base
    // hides the file's value.
    if (auto value = lookup(base, name)) return value;
    auto it = file->find(name);
    if (it == file->end()) return std::nullopt;
    return it->second;
  };
}

Result<std::string> ResolveEnvFilePath(std::string_view work_dir, std::string_view name_variable,
                                       const std::vector<std::string>& markers, const LookupEnv& env) {
  // Once the variable is found there is no fallback to the walk: a blank or relative value is an
  // error.
  if (std::optional<std::string> named = lookup(env, name_variable)) {
    if (TrimSpace(*named).empty()) return Failf("{} is set but empty", name_variable);
    if (!IsAbsPath(*named)) return Failf("{} must be an absolute path", name_variable);
    return CleanPath(*named);
  }

  auto start = platform::AbsPath(work_dir.empty() ? std::string_view(".") : work_dir);
  if (!start) return Failf("resolve env file search path: {}", start.error());
  auto start_info = platform::StatInfo(*start);
  if (!start_info) return Failf("inspect env file search path: {}", start_info.error());
  // work_dir may name a file; the walk then begins in the directory holding it.
  if (start_info->type != platform::FileType::kDirectory) *start = DirPath(*start);

  // The nearest directory with a marker wins. From /a/b, with a marker only in /a, the result is
  // /a/.env, even if /a/b/.env exists. Which of several markers matched makes no difference to the
  // path.
  for (std::string dir = *start;;) {
    for (const std::string& marker : markers) {
      std::string candidate = JoinPath(dir, marker);
      auto info = platform::StatInfo(candidate);
      if (!info) {
        // Only a missing marker lets the search go on. Another failure ends it, since skipping the
        // directory could silently select an environment file further up.
        if (IsNotExist(info.error())) continue;
        return Failf("inspect {}: {}", candidate, info.error());
      }
      // A directory (or anything else) of the marker's name does not count.
      if (info->type == platform::FileType::kRegular) return JoinPath(dir, kEnvFileName);
    }
    std::string parent = DirPath(dir);
    // DirPath giving back its own argument is what ends the walk at the root.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  // Uses the starting directory, because dir has climbed to the root by now.
  return JoinPath(*start, kEnvFileName);
}

Result<EnvValues> LoadEnvFile(const std::string& path) {
  // Inspects the entry itself instead of what a link points to, so that the symlink test below can
  // work.
  auto info = platform::LstatInfo(path);
  if (!info) {
    if (IsNotExist(info.error())) return EnvValues{};
    return Failf("inspect env file: {}", info.error());
  }
  if (info->type == platform::FileType::kSymlink) return Failf("env file {} must not be a symbolic link", path);
  if (info->type != platform::FileType::kRegular) return Failf("env file {} is not a regular file", path);
  if (info->size > kEnvFileMaxBytes) return Failf("env file {} exceeds {} bytes", path, kEnvFileMaxBytes);

  // The file may have been swapped since the inspection: refuse a link, do not
  // block on a FIFO, check the opened file again and never read past the limit.
  auto decodeError = [&](const Error& cause) { return Failf("decode env file {}: {}", path, cause); };
  auto opened = platform::OpenRead(path, {.no_follow = true, .non_blocking = true});
  if (!opened) {
    // ELOOP is how a no-follow open reports a link, so one that appears after the inspection gives
    // the same message as one found by it.
    if (IsErrno(opened.error(), ELOOP)) return Failf("env file {} must not be a symbolic link", path);
    return decodeError(opened.error());
  }
  platform::UniqueFd fd = std::move(*opened);
  auto opened_info = platform::FileInfoOf(fd.get(), path);
  if (!opened_info) return decodeError(opened_info.error());
  if (opened_info->type != platform::FileType::kRegular) return Failf("env file {} is not a regular file", path);
  // The extra byte tells a full file from an oversized one: 1048576 bytes read is accepted,
  // 1048577 is refused.
  std::string content(static_cast<size_t>(kEnvFileMaxBytes) + 1, '\0');
  platform::FdReader reader(fd.get());
  auto n = ReadFull(reader, std::span(content));
  if (!n) return decodeError(n.error());
  if (*n > static_cast<size_t>(kEnvFileMaxBytes)) return Failf("env file {} exceeds {} bytes", path, kEnvFileMaxBytes);
  content.resize(*n);
  auto values = ParseDotenv(content);
  if (!values) return decodeError(values.error());
  return std::move(*values);
}

Result<CommandEnv> LoadCommandEnv(std::string_view work_dir, std::string_view name_variable,
                                  const std::vector<std::string>& markers, const LookupEnv& env,
                                  std::string* failed_path) {
  VIRA_TRY(std::string path, ResolveEnvFilePath(work_dir, name_variable, markers, env));
  auto values = LoadEnvFile(path);
  if (!values) {
    // Set only when loading fails. If resolving the path fails, the function has already returned
    // and the caller's string is untouched.
    if (failed_path) *failed_path = path;
    return Fail(values.error());
  }
  return CommandEnv{MergeLookupEnv(env, std::move(*values)), std::move(path)};
}

}  // namespace vira::config
