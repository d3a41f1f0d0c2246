// Deploying a built site: the local steps (archive, asset manifest, metadata,
// all checked by the service's own rules before anything is sent), the asset
// uploads over a few keep-alive connections, and the publish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/tree_archive.h"
#include "base/context.h"
#include "base/error.h"
#include "client/assets.h"
#include "client/http_client.h"
#include "client/service.h"
#include "client/url.h"
#include "config/vira.h"

namespace vira::client {

// The limits a deploy checks its site against before it sends anything: the
// service's own as it reports them (GET /api/v1/service), vira's defaults
// for a service too old to report them. Every refusal names the limit and
// whose value it is, so that a user knows which setting to raise.
struct SiteLimits {
  config::VIRA Values;
  bool FromService = false;

  // The defaults, with each limit the service reports (a positive number
  // under its configuration name) in place of its default.
  static SiteLimits Of(const std::optional<ServiceInfo>& info);
  // "the service's fileBytes", or "fileBytes, vira's default: the service
  // does not report its limits".
  std::string Name(std::string_view key) const;
};

// Checks the site's entries against what the service accepts before the
// archive is sent: names as extraction reads them (archive::safeArchivePath),
// entry count, single file and unpacked size, counting the extended header
// of a long name as the service does (one entry more, its record as data).
// Returns the files' bytes. Errors: "archive: <path>: <reason>", "archive:
// <n> entries exceed the limit of <m> (<limit>)", "archive: unpacked size <n>
// exceeds the limit of <m> (<limit>)".
Result<int64_t> CheckSiteEntries(const std::vector<archive::TreeEntry>& entries, const SiteLimits& limits);

// The service's compression ratio rule as it reads an archive: once the
// files' sizes up to and including the one at path (unpacked) pass
// CompressionRatioThresholdBytes, MaxCompressionRatio times the compressed
// bytes read so far must reach them. The service has read at least the
// compressed bytes written before the file's header, so with those as
// `compressed` a tree that passes here passes there. Error: "<path>:
// <unpacked> bytes unpacked ... exceed the compression ratio limit of
// <ratio> (<limit>, ...); a large file that does not compress, such as video
// or images, belongs in --assets".
Result<void> CheckCompressionRatio(std::string_view path, int64_t unpacked, int64_t compressed,
                                   const SiteLimits& limits);

// Where a deploy stands, for a progress display. Bytes count what went over
// the wire: asset uploads and repairs, then the release.
struct DeployProgress {
  std::string_view Phase;  // "assets" or "release"
  int64_t AssetsTotal = 0;
  int64_t AssetsChecked = 0;
  int64_t AssetsUploaded = 0;
  int64_t BytesSent = 0;
};

struct DeployOptions {
  URL Service;
  std::string Token;
  ConnectionOptions Connection;  // certificate authorities and timeouts
  std::string SiteDir;
  std::string AssetsDir;  // empty: no assets
  // Paths of the site published although they are dot-files (DotfileFilter).
  std::vector<std::string> IncludeDotfiles;
  std::map<std::string, std::string> ThemeCommits;
  std::string BlogCommit;
  std::vector<std::string> DirtySources;  // dirty when not empty
  std::string RAZVersion;
  int64_t BuildDurationMS = 0;
  std::string TempDir;  // where the archive is written while it is sent
  // The archive digest cache (ArchiveDigests); "" for none.
  std::string DigestsPath;
  int Connections = 8;  // parallel connections for the asset checks (one HEAD each) and uploads
  bool DryRun = false;  // local steps and asset checks only
  bool Force = false;   // publish even when the current release is the same
  bool Repair = false;  // replace stored copies found damaged (an admin token's right)
  // Publish a preview: stored and recorded, not live until it is activated.
  // A service that does not publish previews fails the deploy before
  // anything is uploaded.
  bool Preview = false;
  // Called from the upload threads, one call at a time; may be empty.
  std::function<void(const DeployProgress&)> OnProgress;
};

struct DeployResult {
  bool Published = false;
  bool Unchanged = false;  // the current release holds the same archive and manifest
  std::string ReleaseID;   // the new release, or the current one when unchanged
  bool Preview = false;    // the new release is a preview
  std::string PreviewURL;  // where it is seen (filled in by the caller, which knows the site's address)
  std::string LiveURL;     // the site's address after a live publish, when the caller knows it
  int64_t AssetsUploaded = 0;
  int64_t AssetsStored = 0;    // already in the service's store
  int64_t AssetsMissing = 0;   // not in the store and not uploaded (a dry run, or nothing to publish)
  int64_t AssetsRepaired = 0;  // stored copies replaced with --repair
  int64_t AssetsDamaged = 0;   // damaged stored copies left as they are (a dry run, or nothing to publish)
  int64_t ArchiveSize = 0;
  std::string ArchiveSHA256;
  std::string ManifestSHA256;
  int64_t Entries = 0;
  bool LimitsFromService = false;          // false: checked against vira's defaults (an older service)
  std::vector<std::string> LeftOut;        // the site's dot-files left out (DotfileFilter::LeftOut)
  std::vector<std::string> AssetsLeftOut;  // files of the assets directory that are no media (HashAssetTree)
};

// Lists the site (leaving out its dot-files, DotfileFilter, and failing for
// an --include-dotfile path it does not hold), asks the service for its
// limits and features (GET /api/v1/service), checks the site against those
// limits (SiteLimits), collects the
// assets, writes the archive to a temporary file in TempDir (removed again; not written at all when the
// digest cache knows the site's tar stream and nothing is published), validates metadata and manifest
// with the service's parsers ("metadata: ...", "manifest: ..."), compares
// with the current release, checks which assets the service holds (all in
// one request where it offers "assets-check", else with one HEAD each),
// uploads the missing ones and publishes. A stored copy whose size differs from the file, that
// is no file, that an upload finds different, or that the publish reports
// damaged fails the deploy ("asset <key>: the stored copy is damaged ...")
// unless Repair is set: then it is repaired (once) and the publish tried
// again. Service failures come back as ServiceError kinds (service.h).
Result<DeployResult> Deploy(const Context& ctx, const DeployOptions& options);

}  // namespace vira::client
