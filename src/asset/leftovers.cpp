/*
 * Sweeps the shard directories once, deleting upload and repair temporaries and then trying to
 * remove each shard. The first failed listing or removal ends the sweep, and what was removed by
 * then stays removed.
 */
#include "asset/leftovers.h"

#include "platform/platform.h"

namespace vira::asset {

namespace {

// The leading dot keeps stored assets out, because a key's file name starts with a hexadecimal
// digit.
bool isStoreTemporary(const std::string& name) {
  return name.starts_with(".") &&
         (name.find(".upload-") != std::string::npos || name.find(".repair-") != std::string::npos);
}

}  // namespace

Result<Leftovers> RemoveLeftovers(const std::string& root) {
  auto shards = platform::ListDir(root);
  if (!shards) return Failf("list asset root: {}", shards.error());
  Leftovers removed;
  for (const std::string& shard : *shards) {
    if (shard.size() != 2) continue;
    const std::string shard_path = root + "/" + shard;
    auto type = platform::Lstat(shard_path);
    // An entry that cannot be inspected is passed over, not reported.
    if (!type || *type != platform::FileType::kDirectory) continue;
    auto names = platform::ListDir(shard_path);
    if (!names) return Failf("list asset shard {}: {}", shard, names.error());
    for (const std::string& name : *names) {
      if (!isStoreTemporary(name)) continue;
      if (auto r = platform::RemoveFile(shard_path + "/" + name); !r)
        return Failf("remove asset temporary file {}: {}", shard + "/" + name, r.error());
      ++removed.Temporaries;
    }
    // Tried even where no temporary was found, so shards that were already empty go too.
    auto emptied = platform::RemoveEmptyDir(shard_path);
    if (!emptied) return Failf("remove empty asset shard: {}", emptied.error());
    if (*emptied) ++removed.EmptyShards;
  }
  return removed;
}

}  // namespace vira::asset
