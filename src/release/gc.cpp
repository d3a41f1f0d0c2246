// Garbage collection: which assets the retained releases refer to; the asset
// store collects the rest.
#include <algorithm>
#include <cerrno>
#include <set>

#include "asset/collect.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "release/current_link.h"
#include "release/service.h"

namespace vira::release {

namespace {

constexpr size_t kSampleKeys = 100;

}  // namespace

// Every problem comes back as an error and none is skipped, so GC stops before collecting with an
// incomplete set of references.
Result<Manifest> Service::readRetainedManifest(const std::string& id) {
  // The ID becomes part of a path below. ValidID admits only digits, a to f, T, Z and a hyphen, so
  // no separator can get in.
  if (!ValidID(id)) return Fail(ErrInvalidReleaseID);
  std::string path = o_.Layout.Manifests + "/" + id + ".json";
  auto info = platform::LstatInfo(path);
  if (!info) return Failf("inspect retained release manifest {}: {}", id, info.error());
  if (info->type != platform::FileType::kRegular)
    return Failf("retained release manifest {} is not a regular file", id);
  if (info->size > o_.Limits.ManifestBytes)
    return Failf("retained release manifest {} exceeds the configured limit", id);
  // The type check above looked at the path earlier; no_follow also refuses a symbolic link put
  // there since.
  auto fd = platform::OpenRead(path, {.no_follow = true});
  if (!fd) return Failf("open retained release manifest {}: {}", id, fd.error());
  // As large as the file, not the limit: collection reads every retained
  // manifest, and a buffer of the limit's size each time was most of its
  // memory and a good part of its time. One byte more tells a file that grew.
  std::string bytes(static_cast<size_t>(info->size) + 1, '\0');
  platform::FdReader reader(fd->get());
  auto n = ReadFull(reader, bytes);
  if (!n) return Failf("read retained release manifest {}: {}", id, n.error());
  // For a file of 500 bytes the buffer holds 501: reading 501 means it grew, while a shorter read
  // is cut to its length and left to the parser.
  if (static_cast<int64_t>(*n) > info->size) return Failf("retained release manifest {} changed while read", id);
  bytes.resize(*n);
  auto manifest = ParseManifest(bytes, o_.Limits.ManifestAssets);
  if (!manifest) return Failf("parse retained release manifest {}: {}", id, manifest.error());
  return manifest;
}

Result<std::set<std::string>> Service::retainedAssetReferences(const Context& ctx, const std::vector<Release>& releases,
                                                               const std::string& current) {
  std::set<std::string> referenced;
  for (const std::string& id : retained(releases, current)) {
    VIRA_CHECK(ctx.Check());
    VIRA_TRY(Manifest manifest, readRetainedManifest(id));
    for (const Asset& asset : manifest.Assets) referenced.insert(asset.Key);
  }
  return referenced;
}

Result<GCResult> Service::GC(const Context& ctx, bool dry_run) {
  VIRA_CHECK(validate());
  // Publish takes the same lock before it checks its assets and adds its row, so no release can
  // appear between the listing here and the end of the collection.
  VIRA_TRY(auto lock, mu_.Acquire(ctx));
  VIRA_TRY(Repository::Rows releases, repository_.List(ctx));
  VIRA_TRY(std::string current, currentID(o_.Layout));
  // A current ID without a row means link and database disagree, so nothing is collected. An empty
  // ID skips the check.
  if (!current.empty() &&
      std::none_of(releases->begin(), releases->end(), [&](const Release& r) { return r.ID == current; }))
    return Fail(Error("current release is not present in the database"));
  VIRA_TRY(std::set<std::string> referenced, retainedAssetReferences(ctx, *releases, current));
  // The maximum stands for no age cut-off. With a minimum age of one hour, the cut-off passed on
  // is one hour before now.
  auto written_before = SystemTime::max();
  if (o_.GCMinAssetAge > std::chrono::seconds::zero()) written_before = now() - o_.GCMinAssetAge;
  VIRA_TRY(asset::Collected collected,
           asset::CollectUnreferenced(ctx, o_.Layout.Assets, referenced, dry_run, kSampleKeys, written_before));
  GCResult result;
  result.DryRun = dry_run;
  result.CandidateCount = collected.CandidateCount;
  result.CandidateBytes = collected.CandidateBytes;
  result.DeletedCount = collected.DeletedCount;
  result.DeletedBytes = collected.DeletedBytes;
  result.SampleKeys = std::move(collected.SampleKeys);
  return result;
}

}  // namespace vira::release
