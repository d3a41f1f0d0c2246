// What the store's operations share: its state, its paths and the metadata
// checks of shard directories and stored files.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "asset/key.h"
#include "asset/store.h"
#include "base/error.h"
#include "platform/platform.h"

namespace vira::asset {

struct Store::State {
  State(std::string root, platform::LookupDir root_dir) : root(std::move(root)), root_dir(std::move(root_dir)) {}

  std::string root;              // absolute and cleaned
  platform::LookupDir root_dir;  // root, for the metadata checks
  int64_t max_bytes = 0;
  // Serialises the final check and move of every Put and Repair.
  std::mutex mu;
  // Final paths that Put has moved in and whose directory no flush that
  // began after the move has yet completed. Guarded by mu.
  std::set<std::string> unflushed;
};

namespace internal {

struct AssetPaths {
  std::string shard;  // root/P
  std::string file;   // root/P/H.E
};

AssetPaths pathsFor(const std::string& root, const ParsedKey& key);

// Both checks look below the root, where the key itself is the file's
// relative name ("P/H.E") and its first two characters the shard's.

// The shard must be a real directory: missing is ErrAssetNotFound, another
// query failure "inspect asset shard directory: %w", a link or other kind
// ErrAssetConflict.
Result<void> requireShard(const Store::State& state, const ParsedKey& key);

// The asset must be a real regular file: missing is ErrAssetNotFound, another
// query failure "<query_failure>: %w", a link or other kind ErrAssetConflict.
// Returns its metadata.
Result<platform::FileInfo> requireStoredFile(const Store::State& state, const ParsedKey& key,
                                             std::string_view query_failure);

}  // namespace internal
}  // namespace vira::asset
