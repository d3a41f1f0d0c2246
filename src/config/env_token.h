// Token entries in a project's .env file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vira::config {

// The base variable name of token entries.
inline constexpr std::string_view kTokenEnvBase = "ROZAZEZ_RAZ_TOKEN";

// Sentinel, message "target token already exists"; returned wrapped as
// "target token already exists: <target>".
extern const Error ErrTargetTokenAlreadyExists;

// ROZAZEZ_RAZ_TOKEN, or ROZAZEZ_RAZ_TOKEN_ + the target with lower-case
// letters upper-cased, upper-case letters and digits kept and every other
// byte written as "_%02X".
std::string TokenEnvKey(std::string_view target);

// True for a valid target name: ^[A-Za-z0-9][A-Za-z0-9._-]*$, not "." or "..".
bool validName(std::string_view target);

// Checks, writing nothing, that SaveEnvToken(path, target, <secret>, force)
// would get as far as the write: a valid target, a readable .env (the .env reader's
// errors unchanged), no existing entry unless force (ErrTargetTokenAlreadyExists),
// and securefile::CheckPrivateFileWritable(path) (its errors unchanged).
Result<void> PreflightEnvTokenWrite(const std::string& path, std::string_view target, bool force);

// Inserts or (with force) replaces the line TokenEnvKey(target)=secret in the
// .env file at path, keeping every other line and the file's line endings,
// and replaces the file atomically as a private file (mode 0600). The new
// content must read back with the target's variable holding secret and every
// other variable unchanged, else nothing is written. On failure the file is
// unchanged. Errors: "target name %q is invalid", "token must not be empty",
// ErrTargetTokenAlreadyExists, "env key %s already exists", "env file
// contains duplicate key %s", "read env file: %w", "env file %s exceeds
// 1048576 bytes", "write env file: %w" (also "write env file: the updated
// file would not read back with the new token and every other variable
// unchanged"), and the .env reader's errors.
Result<void> SaveEnvToken(const std::string& path, std::string_view target, std::string_view secret, bool force);

}  // namespace vira::config
