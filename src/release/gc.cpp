// Garbage collection of assets that no retained release refers to.
#include <algorithm>
#include <cerrno>
#include <set>

#include "asset/key.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "release/current_link.h"
#include "release/service.h"

namespace vira::release {

namespace {

struct gcCandidate {
  std::string key;
  std::string path;
  int64_t size;
  std::string shardPath;
};

constexpr size_t kSampleKeys = 100;

}  // namespace

Result<Manifest> Service::readRetainedManifest(const std::string& id) {
  if (!ValidID(id)) return Fail(ErrInvalidReleaseID);
  std::string path = Layout.Manifests + "/" + id + ".json";
  auto info = platform::LstatInfo(path);
  if (!info) return Failf("inspect retained release manifest {}: {}", id, info.error());
  if (info->type != platform::FileType::kRegular) return Failf("retained release manifest {} is not a regular file", id);
  if (info->size > Limits.ManifestBytes) return Failf("retained release manifest {} exceeds the configured limit", id);
  auto fd = platform::OpenRead(path, {.no_follow = true});
  if (!fd) return Failf("open retained release manifest {}: {}", id, fd.error());
  std::string bytes(static_cast<size_t>(Limits.ManifestBytes) + 1, '\0');
  platform::FdReader reader(fd->get());
  auto n = ReadFull(reader, bytes);
  if (!n) return Failf("read retained release manifest {}: {}", id, n.error());
  if (static_cast<int64_t>(*n) > Limits.ManifestBytes)
    return Failf("retained release manifest {} exceeds the configured limit", id);
  bytes.resize(*n);
  auto manifest = ParseManifest(bytes, Limits.ManifestAssets);
  if (!manifest) return Failf("parse retained release manifest {}: {}", id, manifest.error());
  return manifest;
}

Result<std::set<std::string>> Service::retainedAssetReferences(const Context& ctx,
                                                               const std::vector<Release>& releases,
                                                               const std::string& current) {
  std::set<std::string> referenced;
  for (const std::string& id : RetainedSet(releases, KeepReleases, current)) {
    VIRA_CHECK(ctx.Check());
    VIRA_TRY(Manifest manifest, readRetainedManifest(id));
    for (const Asset& asset : manifest.Assets) referenced.insert(asset.Key);
  }
  return referenced;
}

namespace {

Result<std::vector<gcCandidate>> gcCandidates(const Context& ctx, const std::string& assets,
                                              const std::set<std::string>& referenced) {
  auto shards = platform::ListDir(assets);
  if (!shards) return Failf("list asset root: {}", shards.error());
  std::vector<gcCandidate> out;
  for (const std::string& shard : *shards) {
    VIRA_CHECK(ctx.Check());
    if (shard.size() != 2) continue;  // the key test below judges the rest
    std::string shard_path = assets + "/" + shard;
    auto type = platform::Lstat(shard_path);
    if (!type) return Failf("inspect asset shard {}: {}", shard, type.error());
    if (*type != platform::FileType::kDirectory) continue;
    auto names = platform::ListDir(shard_path);
    if (!names) return Failf("list asset shard {}: {}", shard, names.error());
    for (const std::string& name : *names) {
      VIRA_CHECK(ctx.Check());
      std::string key = shard + "/" + name;
      if (!asset::ParseKey(key) || referenced.contains(key)) continue;
      std::string path = shard_path + "/" + name;
      auto info = platform::LstatInfo(path);
      if (!info) return Failf("inspect garbage asset {}: {}", key, info.error());
      if (info->type != platform::FileType::kRegular) continue;
      out.push_back({key, path, info->size, shard_path});
    }
  }
  return out;
}

}  // namespace

Result<GCResult> Service::GC(const Context& ctx, bool dry_run) {
  VIRA_CHECK(validate());
  std::lock_guard lock(mu_);
  VIRA_CHECK(ctx.Check());
  VIRA_TRY(std::vector<Release> releases, Repository.List(ctx));
  VIRA_TRY(std::string current, currentID(Layout));
  if (!current.empty() && std::none_of(releases.begin(), releases.end(), [&](const Release& r) { return r.ID == current; }))
    return Fail(Error("current release is not present in the database"));
  VIRA_TRY(std::set<std::string> referenced, retainedAssetReferences(ctx, releases, current));
  VIRA_TRY(std::vector<gcCandidate> candidates, gcCandidates(ctx, Layout.Assets, referenced));

  GCResult result;
  result.DryRun = dry_run;
  std::set<std::string> shards;
  for (const gcCandidate& c : candidates) {
    if (result.SampleKeys.size() < kSampleKeys) result.SampleKeys.push_back(c.key);
    result.CandidateBytes += c.size;
    if (dry_run) continue;
    VIRA_CHECK(ctx.Check());
    auto type = platform::Lstat(c.path);
    if (!type) return Failf("inspect garbage asset {}: {}", c.key, type.error());
    if (*type != platform::FileType::kRegular) return Failf("garbage asset {} is not a regular file", c.key);
    if (auto r = platform::RemoveFile(c.path); !r) return Failf("remove garbage asset {}: {}", c.key, r.error());
    shards.insert(c.shardPath);
    ++result.DeletedCount;
    result.DeletedBytes += c.size;
  }
  // A shard that an upload has just entered is not empty (its temporary
  // file is there) and stays; only shards left empty go.
  for (const std::string& shard : shards) {
    VIRA_CHECK(ctx.Check());
    if (auto removed = platform::RemoveEmptyDir(shard); !removed)
      return Failf("remove empty asset shard: {}", removed.error());
  }
  result.CandidateCount = static_cast<int64_t>(candidates.size());
  return result;
}

}  // namespace vira::release
