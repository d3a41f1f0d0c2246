// The assets directory of a site: every file hashed under the key the
// service stores it by, the manifest that lists them, and the map from each
// file to the URL it is served at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/hash_copy.h"

namespace vira::client {

// One file of the assets directory, hashed.
struct AssetFile {
  std::string Path;     // the file on disk
  std::string RelPath;  // below the assets directory, with '/' separators
  std::string Hash;     // lowercase hexadecimal SHA-256
  std::string Extension;
  std::string Key;  // asset key, "<h[0:2]>/<h>.<ext>"
  int64_t Size = 0;
};

// The served URL path of a stored asset. Everything that serves the store
// (the nginx configuration among them) maps /assets/<key> to
// <dataDir>/assets/<key>.
inline constexpr std::string_view kAssetURLPrefix = "/assets/";

// The SHA-256 and size of the regular file rel below root, opened without
// following a link anywhere below root (platform::OpenReadBeneath).
Result<Hashed> HashFile(const Context& ctx, const std::string& root, const std::string& rel);

// Every regular file below dir, hashed, in the order of their paths, but
// what file managers and tools leave beside media (any path element
// beginning with ".", Thumbs.db, desktop.ini), which is named in left_out
// when given. The extension is the file name's last one, lowered. Errors:
// "assets: <path>: <reason>" for a file whose extension is no accepted one,
// a link, or anything else ListTree refuses.
Result<std::vector<AssetFile>> HashAssetTree(const Context& ctx, const std::string& dir,
                                             std::vector<std::string>* left_out = nullptr);

// The assets to upload and list: HashAssetTree's files, one per key, sorted
// by key (two files with the same content give one asset).
Result<std::vector<AssetFile>> CollectAssets(const Context& ctx, const std::string& dir,
                                             std::vector<std::string>* left_out = nullptr);

// The manifest document of the assets, in the order given.
std::string ManifestJSON(const std::vector<AssetFile>& assets);

// One JSON object from each file's RelPath to prefix + its key, members in
// path order, and a line feed: what a site generator reads (as a data file)
// to link each asset by the URL it will be served at.
std::string AssetMapJSON(const std::vector<AssetFile>& files, std::string_view prefix = kAssetURLPrefix);

}  // namespace vira::client
