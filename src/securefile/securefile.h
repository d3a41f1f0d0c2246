// Files that only the service account may read.
//
// Every file written here is complete or absent (written under a temporary
// name beside the target, flushed, then moved over the target in one durable
// step), carries mode 0600 from before its first byte, and is protected with
// Protect. Temporary names are "." + base name + ".tmp-" + random decimal;
// probe names "." + base name + ".write-check-" + random decimal. No locks:
// two writers of one target each use their own temporary name and the later
// replacement wins.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vira::securefile {

// Replaces the whole content of path with data. The parent directory is
// created with its missing ancestors if needed and set to mode 0700; the
// existing target is not inspected.
// Errors: "secure file path is required", "refusing to change permissions on
// filesystem root %s", "create private directory: %w", "set private directory
// mode: %w", "protect private directory: %w", then the write errors:
// "create temporary file: %w", "set temporary file mode: %w", "protect
// temporary file: %w", "write temporary file: %w", "sync temporary file: %w",
// "close temporary file: %w", "replace %s: %w".
Result<void> WriteFile(const std::string& path, std::string_view data);

// Replaces the whole content of path with data inside a parent directory that
// must already exist and is left unchanged. A target that is a symbolic link
// or not a regular file is refused.
// Errors: "secure file path is required", "refusing to write a private file
// directly under filesystem root %s", "inspect private file directory: %w",
// "private file parent %s is not a directory", "inspect secure file: %w",
// "%s must not be a symbolic link", "%s is not a regular file", then the
// write errors listed at WriteFile.
Result<void> WritePrivateFile(const std::string& path, std::string_view data);

// The dry run of WritePrivateFile: the same checks, then a probe file is
// created, protected and removed beside the target. The target is never
// opened and the directory is left as it was.
// Errors: those of WritePrivateFile's checks, "check secure file writability:
// %w", "check secure file permissions: %w", "protect temporary secure file:
// %w", or a close failure unwrapped.
Result<void> CheckPrivateFileWritable(const std::string& path);

// Restricts access to path to the current user alone
// (platform::RestrictToCurrentUser): on Windows a protected access list with
// one entry for that user; its errors are the system's, unwrapped. On POSIX
// the modes the callers set are the whole protection, so this changes
// nothing.
Result<void> Protect(const std::string& path);

}  // namespace vira::securefile
