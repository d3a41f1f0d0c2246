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

Result<Recovered> Service::Recover(const Context& ctx) {
  VIRA_CHECK(validate());
  std::lock_guard lock(mu_);
  VIRA_TRY(Repository::Rows releases, repository_.List(ctx));
  VIRA_TRY(std::string current, currentID(o_.Layout));
  std::set<std::string> rows;
  for (const Release& r : *releases) rows.insert(r.ID);
  Recovered found;

  auto names = platform::ListDir(o_.Layout.Releases);
  if (!names) return Failf("list release directories: {}", names.error());
  for (const std::string& name : *names) {
    const std::string path = o_.Layout.Releases + "/" + name;
    if (name.starts_with(".upload-")) {
      VIRA_CHECK(removeEntry(path, &found.Uploads));
    } else if (name.starts_with(".stage-")) {
      VIRA_CHECK(removeEntry(path, &found.Stages));
    } else if (ValidID(name) && !rows.contains(name) && name != current) {
      VIRA_CHECK(removeEntry(path, &found.OrphanReleases));
    }
  }

  names = platform::ListDir(o_.Layout.Manifests);
  if (!names) return Failf("list release manifests: {}", names.error());
  for (const std::string& name : *names) {
    const std::string path = o_.Layout.Manifests + "/" + name;
    if (name.starts_with(".")) {
      VIRA_CHECK(removeEntry(path, &found.ManifestTemporaries));
    } else if (name.ends_with(".json")) {
      std::string id = name.substr(0, name.size() - 5);
      if (ValidID(id) && !rows.contains(id) && id != current) VIRA_CHECK(removeEntry(path, &found.OrphanManifests));
    }
  }

  names = platform::ListDir(o_.Layout.Root);
  if (!names) return Failf("list data directory: {}", names.error());
  for (const std::string& name : *names)
    if (name.starts_with(".current-")) VIRA_CHECK(removeEntry(o_.Layout.Root + "/" + name, &found.CurrentTemporaries));

  // Retention removes the manifest first and the row last: a release with a
  // row and no manifest was being removed.
  const std::set<std::string> retained = RetainedSet(*releases, o_.KeepReleases, current);
  for (const Release& r : *releases) {
    if (retained.contains(r.ID)) continue;
    auto manifest = platform::Lstat(o_.Layout.Manifests + "/" + r.ID + ".json");
    if (manifest) continue;
    if (!IsNotExist(manifest.error())) return Failf("inspect release manifest: {}", manifest.error());
    VIRA_CHECK(removeRelease(ctx, r.ID));
    ++found.HalfRemoved;
  }
  return found;
}

}  // namespace vira::release
