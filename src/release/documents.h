// The two JSON documents of a release upload: the build metadata and the
// asset manifest. Both are read strictly (one JSON value, no null, no member
// twice, no unknown member, exact JSON types) and then checked field by field
// in a fixed order; the first failure is returned.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vira::release {

// A document that breaks a rule. Field is the path of the offending field
// ("schemaVersion", "assets[3].key", "themeCommits.<name>"), empty when the
// document as a whole is bad. Reason is a fixed text.
struct ValidationError {
  std::string Field;
  std::string Reason;
};

// "invalid release field <field>: <reason>", or "invalid release data:
// <reason>" when field is empty.
Error NewValidationError(std::string field, std::string reason);

struct Metadata {
  int SchemaVersion = 0;
  std::string BlogCommit;
  std::map<std::string, std::string> ThemeCommits;
  std::string RAZVersion;
  int64_t BuildDurationMS = 0;
  bool Dirty = false;
  std::vector<std::string> DirtySources;  // empty when Dirty is false
  std::string ManifestSHA256;
  int64_t ManifestSize = 0;
  std::string ArchiveSHA256;
  int64_t ArchiveSize = 0;
};

struct Asset {
  std::string Key;  // SHA256[0:2] + "/" + SHA256 + "." + Extension
  std::string SHA256;
  std::string Extension;
  int64_t Size = 0;
};

struct Manifest {
  int SchemaVersion = 0;
  std::vector<Asset> Assets;  // strictly ascending by Key
};

// Every error is a ValidationError.
Result<Metadata> ParseMetadata(std::string_view bytes);

// A ValidationError for every fault of the document; a plain error "manifest
// asset limit must be positive" when asset_limit is 0 or less (a
// configuration fault, whatever the bytes). A document with more JSON values
// than a manifest of asset_limit assets can hold is refused as beyond the
// limit ("assets": "exceeds the configured limit") as soon as the reader gets
// there, whatever the rest of it holds, so its memory stays in proportion to
// the limit.
Result<Manifest> ParseManifest(std::string_view bytes, int64_t asset_limit);

}  // namespace vira::release
