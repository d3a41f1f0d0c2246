#include "release/service.h"

#include "config/vira.h"

namespace vira::release {

Limits LimitsFromConfig(const config::VIRA& cfg) {
  return Limits{cfg.RequestBytes,  cfg.MetadataBytes,  cfg.ManifestBytes,
                cfg.ManifestAssets, cfg.FileBytes,     cfg.UnpackedBytes,
                cfg.Entries,        cfg.CompressionRatioThresholdBytes, cfg.MaxCompressionRatio};
}

std::set<std::string> RetainedSet(const std::vector<Release>& releases, int64_t keep_releases,
                                  const std::string& keep) {
  std::set<std::string> ids;
  for (size_t i = 0; i < releases.size() && static_cast<int64_t>(i) < keep_releases; ++i) ids.insert(releases[i].ID);
  if (!keep.empty()) ids.insert(keep);
  return ids;
}

Service::Service(rideroru::Layout layout, release::Repository repository, std::string version, release::Limits limits)
    : Layout(std::move(layout)), Repository(repository), VIRAVersion(std::move(version)), Limits(limits) {}

std::unique_ptr<Service> NewService(rideroru::Layout layout, Repository repository, std::string version,
                                    Limits limits) {
  return std::make_unique<Service>(std::move(layout), repository, std::move(version), limits);
}

Result<void> Service::validate() const {
  if (!Repository.valid()) return Fail(Error("release repository is unavailable"));
  if (Layout.Root.empty() || Layout.Releases.empty() || Layout.Manifests.empty() || Layout.Assets.empty())
    return Fail(Error("release layout is incomplete"));
  if (KeepReleases <= 0) return Fail(Error("keepReleases must be positive"));
  VIRA_CHECK(extractLimits().Validate());
  const std::pair<const char*, int64_t> positive[] = {{"requestBytes", Limits.RequestBytes},
                                                      {"metadataBytes", Limits.MetadataBytes},
                                                      {"manifestBytes", Limits.ManifestBytes},
                                                      {"manifestAssets", Limits.ManifestAssets}};
  for (const auto& [name, value] : positive)
    if (value <= 0) return Failf("{} must be positive", name);
  return Ok();
}

SystemTime Service::now() const {
  if (Now) return Now();
  return std::chrono::system_clock::now();
}

archive::ExtractLimits Service::extractLimits() const {
  return archive::ExtractLimits{Limits.FileBytes, Limits.UnpackedBytes, Limits.Entries, Limits.CompressionRatioThreshold,
                       Limits.MaxCompressionRatio};
}

}  // namespace vira::release
