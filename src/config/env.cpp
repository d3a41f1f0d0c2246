#include "config/env.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/fd.h"
#include "base/io.h"
#include "base/syserror.h"
#include "config/internal/dotenv.h"
#include "config/internal/path.h"

namespace vira::config {

std::optional<std::string> lookup(const LookupEnv& env, std::string_view name) {
  if (!env) return std::nullopt;
  return env(name);
}

LookupEnv ProcessLookupEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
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
    if (auto value = lookup(base, name)) return value;
    auto it = file->find(name);
    if (it == file->end()) return std::nullopt;
    return it->second;
  };
}

Result<std::string> ResolveEnvFilePath(std::string_view work_dir, std::string_view name_variable,
                                       const std::vector<std::string>& markers,
                                       const LookupEnv& env) {
  if (std::optional<std::string> named = lookup(env, name_variable)) {
    if (TrimSpace(*named).empty()) return Failf("{} is set but empty", name_variable);
    if (!IsAbsPath(*named)) return Failf("{} must be an absolute path", name_variable);
    return CleanPath(*named);
  }

  auto start = AbsPath(work_dir.empty() ? std::string_view(".") : work_dir);
  if (!start) return Failf("resolve env file search path: {}", start.error());
  struct stat st;
  if (::stat(start->c_str(), &st) != 0)
    return Failf("inspect env file search path: {}", PathError("stat", *start, errno));
  if (!S_ISDIR(st.st_mode)) *start = DirPath(*start);

  for (std::string dir = *start;;) {
    for (const std::string& marker : markers) {
      std::string candidate = JoinPath(dir, marker);
      if (::stat(candidate.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Failf("inspect {}: {}", candidate, PathError("stat", candidate, errno));
      }
      // A directory (or anything else) of the marker's name does not count.
      if (S_ISREG(st.st_mode)) return JoinPath(dir, kEnvFileName);
    }
    std::string parent = DirPath(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return JoinPath(*start, kEnvFileName);
}

Result<EnvValues> LoadEnvFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EnvValues{};
    return Failf("inspect env file: {}", PathError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Failf("env file {} must not be a symbolic link", path);
  if (!S_ISREG(st.st_mode)) return Failf("env file {} is not a regular file", path);
  if (st.st_size > kEnvFileMaxBytes)
    return Failf("env file {} exceeds {} bytes", path, kEnvFileMaxBytes);

  // The file may have been swapped since the inspection: refuse a link, do not
  // block on a FIFO, check the opened file again and never read past the limit.
  auto decodeError = [&](const Error& cause) {
    return Failf("decode env file {}: {}", path, cause);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return Failf("env file {} must not be a symbolic link", path);
    return decodeError(PathError("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return decodeError(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("env file {} is not a regular file", path);
  std::string content(static_cast<size_t>(kEnvFileMaxBytes) + 1, '\0');
  FdReader reader(fd.get());
  auto n = ReadFull(reader, std::span(content));
  if (!n) return decodeError(n.error());
  if (*n > static_cast<size_t>(kEnvFileMaxBytes))
    return Failf("env file {} exceeds {} bytes", path, kEnvFileMaxBytes);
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
    if (failed_path) *failed_path = path;
    return Fail(values.error());
  }
  return CommandEnv{MergeLookupEnv(env, std::move(*values)), std::move(path)};
}

}  // namespace vira::config
