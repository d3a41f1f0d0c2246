// What an interrupted upload or repair leaves in the asset store.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vira::asset {

struct Leftovers {
  int64_t Temporaries = 0;  // upload and repair temporary files removed
  int64_t EmptyShards = 0;  // shard directories removed because they were empty
};

// Removes the temporary files of uploads and repairs under root (names
// ".<hash>.upload-N" and ".<hash>.repair-N" in the shard directories) and
// then every shard directory left empty. Stored assets are not touched.
// REQUIRES: no upload or repair runs (the service has not started serving).
// Errors: "list asset root: %w", "list asset shard %s: %w", "remove asset
// temporary file %s: %w", "remove empty asset shard: %w".
Result<Leftovers> RemoveLeftovers(const std::string& root);

}  // namespace vira::asset
