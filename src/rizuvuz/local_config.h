// The vira.yaml that token commands find or create in the work directory.
#pragma once

#include <string>

#include "base/error.h"

namespace vira::rizuvuz {

struct LocalConfig {
  std::string path;
  bool created = false;
};

// Finds dir/vira.yaml (dir absolute), or creates it exclusively with mode 0600
// holding `dataDir: "<dir>/vira-data"`. A file created by another process in
// between is used as found. Errors: "inspect current directory: %w", "current
// directory is not a directory", "%s must be a regular file", "inspect %s:
// %w", "create %s: %w", "write %s: %w", "sync %s: %w", "close %s: %w"; a
// failed write leaves no file behind.
Result<LocalConfig> ensureLocalTokenConfig(const std::string& dir);

// text as a YAML double-quoted scalar.
std::string YAMLDoubleQuoted(std::string_view text);

}  // namespace vira::rizuvuz
