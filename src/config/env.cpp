#include "config/env.h"

#include <cstdlib>
#include <memory>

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

Result<std::string> ResolveEnvFilePath(std::string_view, std::string_view,
                                       const std::vector<std::string>&, const LookupEnv&) {
  return Failf("ResolveEnvFilePath: not implemented yet");
}

Result<EnvValues> LoadEnvFile(const std::string&) {
  return Failf("LoadEnvFile: not implemented yet");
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
