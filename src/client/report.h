// What the client commands print: plain text for people, one JSON object for
// scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/deploy.h"
#include "client/service.h"

namespace vira::client {

// The deploy summary, several lines; duration_ms is the whole run's.
std::string DeploySummary(const DeployResult& result, bool dry_run, int64_t duration_ms);
// The live progress line (no line feed); seconds since the deploy began.
std::string ProgressLine(const DeployProgress& progress, double seconds);

// One JSON object and a line feed: releaseId (null when none), published,
// unchanged, dryRun, assetsUploaded, assetsStored, assetsMissing, assetsRepaired,
// assetsDamaged, archiveSize,
// archiveSha256, manifestSha256, entries, durationMs.
std::string DeployJSON(const DeployResult& result, bool dry_run, int64_t duration_ms);

// A table of the releases, newest first, the current one marked.
std::string ReleasesTable(const ReleaseList& list);

// The line telling which dot-files of the site a deploy left out: the first
// 10 paths (escaped), a count of the rest, and the flag that publishes one.
std::string LeftOutNotice(const std::vector<std::string>& left_out);
// "assets: left out 2 files that are no media: .DS_Store, img/Thumbs.db" and a
// line feed.
std::string AssetsLeftOutNotice(const std::vector<std::string>& left_out);

// The collection's counts in a line or two.
std::string GCSummary(const GCResult& result);

}  // namespace vira::client
