// Listing, activation and retention.
#include <algorithm>

#include "base/encoding.h"
#include "base/syserror.h"
#include "platform/links.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "release/current_link.h"
#include "release/service.h"

namespace vira::release {

using platform::FileType;

namespace {

bool Listed(const std::vector<Release>& releases, const std::string& id) {
  return std::any_of(releases.begin(), releases.end(), [&](const Release& r) { return r.ID == id; });
}

}  // namespace

Result<ListResult> Service::List(const Context& ctx) {
  if (!repository_.valid()) return Fail(Error("release repository is unavailable"));
  // Shared with other listings: only the operations that change releases
  // must be kept out.
  VIRA_TRY(auto lock, mu_.AcquireShared(ctx));
  VIRA_TRY(Repository::Rows releases, repository_.List(ctx));
  VIRA_TRY(std::string current, currentID(o_.Layout));
  if (!current.empty() && !Listed(*releases, current))
    return Fail(Error("current release is not present in the database"));
  return ListResult{std::move(current), std::move(releases)};
}

Result<ActivateResult> Service::Activate(const Context& ctx, const std::string& id) {
  if (!repository_.valid()) return Fail(Error("release repository is unavailable"));
  if (!ValidID(id)) return Fail(ErrInvalidReleaseID);
  VIRA_TRY(auto lock, mu_.Acquire(ctx));
  VIRA_TRY(Release release, repository_.Get(ctx, id));
  VIRA_TRY(std::string current, currentID(o_.Layout));
  if (current == id) return ActivateResult{std::move(release), false};
  // A preview loses its mark before it goes live, so that a crash in between
  // leaves a release counted among the live ones (kept longer), never a live
  // release counted among the previews.
  if (release.Preview) VIRA_CHECK(repository_.MarkLive(ctx, id));
  if (auto r = activateLocked(ctx, id); !r) {
    if (release.Preview) (void)repository_.MarkPreview(ctx, id);  // it did not go live after all
    return Fail(r.error());
  }
  pruneAfterOperation(ctx, id);
  return ActivateResult{std::move(release), true};
}

Result<void> Service::activateLocked(const Context& ctx, const std::string& id) {
  VIRA_CHECK(ctx.Check());
  auto manifest = platform::Lstat(o_.Layout.Manifests + "/" + id + ".json");
  if (!manifest || *manifest != FileType::kRegular) return Fail(Error("release manifest is missing or invalid"));
  return switchCurrent(o_.Layout, id);
}

void Service::pruneAfterOperation(const Context& ctx, const std::string& id) {
  auto r = pruneLocked(ctx, id);
  if (!r) logRetentionFailure(id);
}

void Service::logRetentionFailure(const std::string& id) const {
  if (o_.Logger) o_.Logger->Warn("release retention failed", {{"release_id", id}, {"reason", "prune_failed"}});
}

Result<void> Service::pruneLocked(const Context& ctx, const std::string& keep) {
  VIRA_TRY(Repository::Rows releases, repository_.List(ctx));
  const std::set<std::string> kept = retained(*releases, keep);
  std::vector<Error> failures;
  for (const Release& r : *releases) {
    if (kept.contains(r.ID)) continue;
    if (auto removed = removeRelease(ctx, r.ID); !removed) failures.push_back(removed.error());
  }
  if (!failures.empty()) return Fail(Error::Join(std::move(failures)));
  return Ok();
}

Result<void> Service::removeRelease(const Context& ctx, const std::string& id) {
  if (!ValidID(id)) return Fail(ErrInvalidReleaseID);
  VIRA_CHECK(ctx.Check());
  std::string dir = o_.Layout.Releases + "/" + id;
  auto type = platform::Lstat(dir);
  if (!type) {
    if (!IsNotExist(type.error())) return Failf("inspect release directory: {}", type.error());
  } else if (*type != FileType::kDirectory) {
    return Fail(Error("release path is not a directory"));
  }
  // The manifest goes before the directory: activation refuses a release
  // without one, so a removal cut short (a crash, a failed delete) never
  // leaves a listed release that can be made current while its files are
  // half gone. The row goes last, so the next retention run finds the
  // release again and finishes the job.
  if (auto r = platform::RemoveFile(o_.Layout.Manifests + "/" + id + ".json"); !r && !IsNotExist(r.error()))
    return Failf("remove release manifest: {}", r.error());
  if (type) {
    // Out of releases/ in one rename, whatever its size; the files go after
    // the operation, in the background. Where the rename fails, they go here.
    unsigned char suffix[8];
    std::string retired;
    if (platform::SecureRandom(suffix))
      retired = o_.Layout.Releases + "/" + std::string(kRetiredPrefix) + id + "-" + HexEncode(suffix);
    if (!retired.empty() && platform::Rename(dir, retired)) {
      remover_.Remove(std::move(retired));
    } else if (auto r = platform::RemoveAll(dir); !r) {
      return Failf("remove release directory: {}", r.error());
    }
  }
  if (auto r = repository_.Delete(ctx, id); !r && !Is(r.error(), ErrReleaseNotFound)) return r;
  return Ok();
}

}  // namespace vira::release
