/*
 * Deletes, or in a dry run only counts, the stored assets whose keys are not in the referenced
 * set. One pass over the shard directories gathers every candidate before anything is removed, so
 * a failure during the walk leaves the store as it was. A second pass tallies the candidates,
 * removes their files and remembers the shards touched, which are tried for removal last. An error
 * in that second pass returns no counts, and files removed before it stay removed.
 */
#include "asset/collect.h"

#include "asset/key.h"
#include "platform/platform.h"

namespace vira::asset {

namespace {

struct Candidate {
  std::string key;
  std::string path;
  int64_t size;
  std::string shard_path;
};

Result<std::vector<Candidate>> candidates(const Context& ctx, const std::string& root,
                                          const std::set<std::string>& referenced,
                                          std::chrono::system_clock::time_point written_before) {
  auto shards = platform::ListDir(root);
  if (!shards) return Failf("list asset root: {}", shards.error());
  // Looked up from the directories held open, not by full path: a walk of a
  // large store is mostly these lookups.
  auto root_dir = platform::LookupDir::Open(root);
  if (!root_dir) return Failf("list asset root: {}", root_dir.error());
  std::vector<Candidate> out;
  for (const std::string& shard : *shards) {
    VIRA_CHECK(ctx.Check());
    if (shard.size() != 2) continue;  // the key test below judges the rest
    std::string shard_path = root + "/" + shard;
    // A symbolic link is seen as a link here, so a linked shard is skipped and not walked.
    auto type = root_dir->LstatInfo(shard);
    if (!type) return Failf("inspect asset shard {}: {}", shard, type.error());
    if (type->type != platform::FileType::kDirectory) continue;
    auto names = platform::ListDir(shard_path);
    if (!names) return Failf("list asset shard {}: {}", shard, names.error());
    auto shard_dir = platform::LookupDir::Open(shard_path);
    if (!shard_dir) return Failf("list asset shard {}: {}", shard, shard_dir.error());
    for (const std::string& name : *names) {
      VIRA_CHECK(ctx.Check());
      std::string key = shard + "/" + name;
      // ParseKey also turns away upload and repair temporaries, whose names start with a dot, and
      // files standing in a shard that does not match their hash.
      if (!ParseKey(key) || referenced.contains(key)) continue;
      auto info = shard_dir->LstatInfo(name);
      if (!info) return Failf("inspect garbage asset {}: {}", key, info.error());
      // The bound is strict: a file modified exactly at written_before is kept.
      if (info->type != platform::FileType::kRegular || info->modified >= written_before) continue;
      out.push_back({key, shard_path + "/" + name, info->size, shard_path});
    }
  }
  return out;
}

}  // namespace

Result<Collected> CollectUnreferenced(const Context& ctx, const std::string& root,
                                      const std::set<std::string>& referenced, bool dry_run, size_t samples,
                                      std::chrono::system_clock::time_point written_before) {
  VIRA_TRY(std::vector<Candidate> found, candidates(ctx, root, referenced, written_before));
  Collected result;
  std::set<std::string> shards;
  for (const Candidate& c : found) {
    if (result.SampleKeys.size() < samples) result.SampleKeys.push_back(c.key);
    // Counted before the dry-run test, so both modes report the same candidates.
    result.CandidateBytes += c.size;
    if (dry_run) continue;
    VIRA_CHECK(ctx.Check());
    // Time has passed since the walk, so the type is looked up again; a candidate that has
    // vanished or changed kind ends the collection with an error.
    auto type = platform::Lstat(c.path);
    if (!type) return Failf("inspect garbage asset {}: {}", c.key, type.error());
    if (*type != platform::FileType::kRegular) return Failf("garbage asset {} is not a regular file", c.key);
    if (auto r = platform::RemoveFile(c.path); !r) return Failf("remove garbage asset {}: {}", c.key, r.error());
    shards.insert(c.shard_path);
    ++result.DeletedCount;
    result.DeletedBytes += c.size;
  }
  // A shard that an upload has just entered is not empty (its temporary
  // file is there) and stays; only shards left empty go.
  for (const std::string& shard : shards) {
    VIRA_CHECK(ctx.Check());
    // Only a failure stops the loop; a shard left standing because it holds files is not one.
    if (auto removed = platform::RemoveEmptyDir(shard); !removed)
      return Failf("remove empty asset shard: {}", removed.error());
  }
  result.CandidateCount = static_cast<int64_t>(found.size());
  return result;
}

}  // namespace vira::asset
