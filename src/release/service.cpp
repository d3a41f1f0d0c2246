/*
 * Holds the service's construction and the checks and settings its operations share: it copies
 * configured limits into place, validates the options and decides which releases retention keeps.
 * The retention choice depends on nothing but the list, the two bounds and one ID; the member
 * version only supplies the configured bounds.
 */
#include "release/service.h"

#include "config/vira.h"

namespace vira::release {

// Filled by position, so the order must match the fields of Limits; they are all int64_t, and a
// swapped pair would still compile.
Limits LimitsFromConfig(const config::VIRA& cfg) {
  return Limits{cfg.RequestBytes,       cfg.MetadataBytes, cfg.ManifestBytes, cfg.ManifestAssets,
                cfg.FileBytes,          cfg.UnpackedBytes, cfg.Entries,       cfg.CompressionRatioThresholdBytes,
                cfg.MaxCompressionRatio};
}

// The list must be newest first, since the first ones met are kept. With bounds of 2 releases and
// 1 preview, the list L5 P4 L3 P2 L1 (P for previews) and keep L1 give L5, P4, L3 and L1: keep is
// added on top of the bounds.
std::set<std::string> RetainedSet(const std::vector<Release>& releases, Retention retention, const std::string& keep) {
  std::set<std::string> ids;
  int64_t live = 0, previews = 0;
  for (const Release& r : releases) {
    int64_t& counted = r.Preview ? previews : live;
    if (counted < (r.Preview ? retention.Previews : retention.Releases)) {
      ids.insert(r.ID);
      ++counted;
    }
  }
  if (!keep.empty()) ids.insert(keep);
  return ids;
}

std::set<std::string> Service::retained(const std::vector<Release>& releases, const std::string& keep) const {
  return RetainedSet(releases, {o_.KeepReleases, o_.KeepPreviews}, keep);
}

// The logger is taken from o_ because options has been moved from by then; the callback owns a
// copy, as it runs on the remover's thread.
Service::Service(Repository repository, ServiceOptions options)
    : repository_(repository),
      o_(std::move(options)),
      remover_([logger = o_.Logger](const std::string& path, const Error& err) {
        if (logger) logger->Warn("remove retired release directory", {{"path", path}, {"error", err}});
      }) {}

std::unique_ptr<Service> NewService(Repository repository, ServiceOptions options) {
  return std::make_unique<Service>(repository, std::move(options));
}

Result<void> Service::TEST_RemoveRelease(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  return removeRelease(ctx, id);
}

Result<void> Service::validate() const {
  if (!repository_.valid()) return Fail(Error("release repository is unavailable"));
  if (o_.Layout.Root.empty() || o_.Layout.Releases.empty() || o_.Layout.Manifests.empty() || o_.Layout.Assets.empty())
    return Fail(Error("release layout is incomplete"));
  if (o_.KeepReleases <= 0) return Fail(Error("keepReleases must be positive"));
  if (o_.KeepPreviews <= 0) return Fail(Error("keepPreviews must be positive"));
  VIRA_CHECK(extractLimits().Validate());
  const std::pair<const char*, int64_t> positive[] = {{"requestBytes", o_.Limits.RequestBytes},
                                                      {"metadataBytes", o_.Limits.MetadataBytes},
                                                      {"manifestBytes", o_.Limits.ManifestBytes},
                                                      {"manifestAssets", o_.Limits.ManifestAssets}};
  for (const auto& [name, value] : positive)
    if (value <= 0) return Failf("{} must be positive", name);
  return Ok();
}

SystemTime Service::now() const {
  if (o_.Now) return o_.Now();
  return std::chrono::system_clock::now();
}

archive::ExtractLimits Service::extractLimits() const {
  return archive::ExtractLimits{o_.Limits.FileBytes, o_.Limits.UnpackedBytes, o_.Limits.Entries,
                                o_.Limits.CompressionRatioThreshold, o_.Limits.MaxCompressionRatio};
}

}  // namespace vira::release
