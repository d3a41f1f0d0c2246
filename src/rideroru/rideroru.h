// The data directory: its checks and protection, the fixed paths inside it,
// and its three subdirectories.
#pragma once

#include <string>

#include "base/error.h"

namespace vira::rideroru {

// The absolute paths of one data directory. Immutable once resolved; share
// freely.
struct Layout {
  std::string Root;       // the data directory, lexically cleaned
  std::string Releases;   // Root + "/releases"
  std::string Assets;     // Root + "/assets"
  std::string Manifests;  // Root + "/manifests"
  std::string Database;   // Root + "/vira.db"
  std::string Lock;       // Root + "/vira.lock"

  bool operator==(const Layout&) const = default;
};

// Creates the data directory (and missing ancestors, mode 0700) if it does
// not exist, then sets its mode to 0711: the owner has full access, others
// may pass through to the published release but not list the directory.
// An existing directory is taken only when it is empty or already holds
// vira.db or vira.lock; any other is refused before anything is changed.
// The path is used as passed. A symbolic link is refused whatever it points to.
// Errors: "data directory is required", "data directory must not contain a
// NUL character", "data directory must be absolute", "create data directory:
// %w", "inspect data directory: %w", "data directory must not be a symbolic
// link", "data directory must be a directory", "data directory %s is not
// empty and holds no vira data", "protect data directory: %w", "protect data
// directory access: %w".
Result<void> EnsureRoot(const std::string& path);

// Derives the layout from the data directory; touches nothing.
Layout ResolveLayout(const std::string& data_dir);

// Ensures Releases (0755), Assets (0755) and Manifests (0700), in this order,
// stopping at the first failure. Existing directories get their mode back;
// missing ones are created one level deep only, so Root must exist.
// Errors (%s the last path element, e.g. "releases"): "create %s: %w",
// "inspect %s: %w", "%s must not be a symbolic link", "%s must be a
// directory", "protect %s: %w", "protect %s access: %w".
Result<void> CreateDirectories(const Layout& layout);

}  // namespace vira::rideroru
