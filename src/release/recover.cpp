// Start-up recovery: what a crash in the middle of an operation leaves.
#include <set>

#include "base/syserror.h"
#include "platform/links.h"
#include "platform/platform.h"
#include "release/current_link.h"
#include "release/service.h"

namespace vira::release {

namespace {

Result<void> removeEntry(const std::string& path, int64_t* count) {
  if (auto r = platform::RemoveAll(path); !r) return Failf("remove {}: {}", path, r.error());
  ++*count;
  return Ok();
}

}  // namespace

Result<Recovered> RemoveTemporaries(const rideroru::Layout& layout) {
  Recovered found;
  auto names = platform::ListDir(layout.Releases);
  if (!names) return Failf("list release directories: {}", names.error());
  for (const std::string& name : *names) {
    const std::string path = layout.Releases + "/" + name;
    if (name.starts_with(".upload-")) {
      VIRA_CHECK(removeEntry(path, &found.Uploads));
    } else if (name.starts_with(".stage-")) {
      VIRA_CHECK(removeEntry(path, &found.Stages));
    } else if (name.starts_with(kRetiredPrefix)) {
      VIRA_CHECK(removeEntry(path, &found.Retired));
    }
  }
  names = platform::ListDir(layout.Manifests);
  if (!names) return Failf("list release manifests: {}", names.error());
  for (const std::string& name : *names)
    if (name.starts_with(".")) VIRA_CHECK(removeEntry(layout.Manifests + "/" + name, &found.ManifestTemporaries));
  names = platform::ListDir(layout.Root);
  if (!names) return Failf("list data directory: {}", names.error());
  for (const std::string& name : *names)
    if (name.starts_with(".current-")) VIRA_CHECK(removeEntry(layout.Root + "/" + name, &found.CurrentTemporaries));
  return found;
}

Result<Recovered> Service::Recover(const Context& ctx) {
  VIRA_CHECK(validate());
  std::lock_guard lock(mu_);
  VIRA_TRY(Repository::Rows releases, repository_.List(ctx));
  VIRA_TRY(std::string current, currentID(o_.Layout));
  std::set<std::string> rows;
  for (const Release& r : *releases) rows.insert(r.ID);
  Recovered found;

  // Releases without a row, by ID: their directory, their manifest or both.
  std::set<std::string> rowless;
  auto names = platform::ListDir(o_.Layout.Releases);
  if (!names) return Failf("list release directories: {}", names.error());
  for (const std::string& name : *names)
    if (ValidID(name) && !rows.contains(name)) rowless.insert(name);
  names = platform::ListDir(o_.Layout.Manifests);
  if (!names) return Failf("list release manifests: {}", names.error());
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (ValidID(id) && !rows.contains(id)) rowless.insert(std::move(id));
  }
  if (!current.empty() && !rows.contains(current))
    return Failf(
        "the database has no row for the current release {} ({} releases have none): vira.db is missing or older "
        "than the releases; restore it from the backup taken with them (no release has been removed)",
        current, rowless.size());

  // Publishes run one at a time and insert their row last, so a cut-off one
  // leaves one release without a row, made no earlier than every row (IDs
  // begin with the second they were drawn in; within one second they sort
  // at random). Anything else without a row lost it with the database, and
  // is kept.
  auto second = [](const std::string& id) { return id.substr(0, id.find('-')); };
  if (rowless.size() == 1 && (rows.empty() || second(*rowless.begin()) >= second(*rows.rbegin()))) {
    const std::string& id = *rowless.begin();
    const std::string dir = o_.Layout.Releases + "/" + id;
    const std::string manifest = o_.Layout.Manifests + "/" + id + ".json";
    if (platform::Lstat(dir)) VIRA_CHECK(removeEntry(dir, &found.OrphanReleases));
    if (platform::Lstat(manifest)) VIRA_CHECK(removeEntry(manifest, &found.OrphanManifests));
  } else {
    found.KeptWithoutRow.assign(rowless.begin(), rowless.end());
  }

  // Retention removes the manifest first and the row last: a release with a
  // row and no manifest was being removed.
  const std::set<std::string> kept = retained(*releases, current);
  for (const Release& r : *releases) {
    if (kept.contains(r.ID)) continue;
    auto manifest = platform::Lstat(o_.Layout.Manifests + "/" + r.ID + ".json");
    if (manifest) continue;
    if (!IsNotExist(manifest.error())) return Failf("inspect release manifest: {}", manifest.error());
    VIRA_CHECK(removeRelease(ctx, r.ID));
    ++found.HalfRemoved;
  }
  return found;
}

}  // namespace vira::release
