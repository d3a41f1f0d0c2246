// The release service: publishing, listing, activation, retention and asset
// garbage collection over one data directory.
//
// Every operation that reads or changes the release state as a whole (the
// `current` link, release directories, manifests and the releases table)
// holds the one operation lock for its whole run, so they happen one at a
// time, in the order they asked, and nobody sees a half-done switch or
// prune. A publish takes it only once its upload has been received and
// checked: no client's sending speed holds up the others. Waiting for the
// lock ends with the request's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/operation_lock.h"
#include "base/timefmt.h"
#include "logging/logger.h"
#include "release/documents.h"
#include "release/record.h"
#include "release/remover.h"
#include "release/repository.h"
#include "rideroru/rideroru.h"

namespace vira::config {
struct VIRA;
}
namespace vira::token {
struct Token;
}

namespace vira::release {

// How many releases retention keeps besides the current one.
struct Retention {
  int64_t Releases = 10;  // of those that have been live (or were published to be)
  int64_t Previews = 5;   // of the previews that have never been live
};

// The IDs retention keeps for `keep`: the first `retention.Releases` of the
// list (newest first) that are not previews, the first `retention.Previews`
// previews, and keep itself when it is not empty. Previews have their own
// bound so that a run of them never pushes the rollback targets out; without
// previews this is the first `retention.Releases` of the list and keep.
std::set<std::string> RetainedSet(const std::vector<Release>& releases, Retention retention, const std::string& keep);

// Upload and extraction limits.
struct Limits {
  int64_t RequestBytes = 0;
  int64_t MetadataBytes = 0;
  int64_t ManifestBytes = 0;
  int64_t ManifestAssets = 0;
  int64_t FileBytes = 0;
  int64_t UnpackedBytes = 0;
  int64_t Entries = 0;
  int64_t CompressionRatioThreshold = 0;
  int64_t MaxCompressionRatio = 0;
};

Limits LimitsFromConfig(const config::VIRA& cfg);

struct ListResult {
  std::string CurrentID;  // empty when no release is current
  // Newest first, never null. The rows are shared while the database is
  // unchanged, so a caller can tell a listing it has seen by the pointer
  // (holding it keeps the address from being reused).
  std::shared_ptr<const std::vector<Release>> Releases = std::make_shared<const std::vector<Release>>();
};

struct ActivateResult {
  struct Release Release;  // as it was before: Preview tells whether it was one
  bool Changed = false;    // whether `current` was switched
};

struct PublishOptions {
  // Stored, checked and recorded like any release, but `current` stays where
  // it is; the release becomes live when it is activated.
  bool Preview = false;
};

struct PublishResult {
  struct Release Release;
  bool Changed = true;  // false for a preview
};

// One asset that failed the publish-time check.
struct InvalidAsset {
  std::string Key;
  std::string Reason;  // "missing", "not_regular", "size_mismatch", "hash_mismatch"
};

// "release references missing or invalid assets"
struct AssetValidationError {
  int64_t Count = 0;
  std::vector<InvalidAsset> Assets;  // the first 100, in manifest order
};

// "release was saved but automatic activation failed"; the cause is the
// activation's error.
struct ActivationError {
  std::string ReleaseID;
};

// What Recover found and removed.
struct Recovered {
  int64_t Uploads = 0;              // releases/.upload-* directories
  int64_t Stages = 0;               // releases/.stage-* directories
  int64_t OrphanReleases = 0;       // release directories without a row
  int64_t OrphanManifests = 0;      // manifests without a row
  int64_t ManifestTemporaries = 0;  // manifests/.* files
  int64_t CurrentTemporaries = 0;   // .current-* links in the data directory
  int64_t HalfRemoved = 0;          // releases whose removal by retention was cut short
  int64_t Retired = 0;              // releases/.removing-* directories: removed releases' files not yet deleted
  // Releases (directories or manifests) without a row that no interrupted
  // operation explains, kept: the database lost their rows.
  std::vector<std::string> KeptWithoutRow;

  int64_t Total() const {
    return Uploads + Stages + OrphanReleases + OrphanManifests + ManifestTemporaries + CurrentTemporaries +
           HalfRemoved + Retired;
  }
};

// Removes what an interrupted operation leaves that needs no database to
// tell: upload and staging directories, temporary manifests and temporary
// current links. Run before the database opens, since such a leftover may
// be what filled the disk the database needs.
// REQUIRES: nothing else uses the data directory.
Result<Recovered> RemoveTemporaries(const rideroru::Layout& layout);

struct GCResult {
  bool DryRun = false;
  int64_t CandidateCount = 0;
  int64_t CandidateBytes = 0;
  int64_t DeletedCount = 0;             // 0 in a dry run
  int64_t DeletedBytes = 0;             // 0 in a dry run
  std::vector<std::string> SampleKeys;  // the first 100 candidates' keys
};

// What Publish needs of an upload request.
class PublishRequest {
 public:
  virtual ~PublishRequest() = default;
  virtual std::string ContentType() const = 0;
  // The declared body length, or -1 when none was declared.
  virtual int64_t ContentLength() const = 0;
  virtual Reader& Body() = 0;
};

// How a Service is set up. Layout, Repository and Limits come from the
// data directory and the configuration; the rest have defaults.
struct ServiceOptions {
  rideroru::Layout Layout;
  std::string VIRAVersion;  // stored in every new release's row
  release::Limits Limits;
  int64_t KeepReleases = 10;
  int64_t KeepPreviews = 5;
  // GC leaves unreferenced assets younger than this (by the time their
  // content was written) alone: they may belong to a deploy that has uploaded
  // its assets and not yet published. 0: every unreferenced asset goes.
  std::chrono::seconds GCMinAssetAge{0};
  std::shared_ptr<logging::Logger> Logger;  // may be null
  std::function<SystemTime()> Now;          // may be empty: the system clock
};

class Service {
 public:
  Service(Repository repository, ServiceOptions options);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The operation lock, for collaborators that must hold it (asset repair).
  ::vira::OperationLock& OperationLock() { return mu_; }

  Result<ListResult> List(const Context& ctx);
  // ErrInvalidReleaseID before anything else; ErrReleaseNotFound when the
  // database does not hold id.
  Result<ActivateResult> Activate(const Context& ctx, const std::string& id);
  // Errors of every kind listed on the kinds above and in errors.h, upload.h,
  // documents.h and archive/extract.h.
  Result<PublishResult> Publish(const Context& ctx, PublishRequest* request, const token::Token& token,
                                PublishOptions options = {});
  Result<GCResult> GC(const Context& ctx, bool dry_run);

  // Removes what an interrupted publish, activation or retention left that
  // takes the database to tell (the temporaries are RemoveTemporaries'): the
  // one release directory and manifest without a row that a publish cut off
  // before its row went in can leave (newer than every row, and alone), and
  // finishes the removal of releases
  // that retention had begun (no manifest any more, not retained). Nothing a
  // row stands for, and nothing retained, is touched. Other releases without
  // a row are kept and listed in KeptWithoutRow. Fails, removing nothing
  // more, when the current release has no row: the database is missing or
  // older than the releases.
  // REQUIRES: nothing else uses the data directory (the service has not
  // started serving; the instance lock is held).
  Result<Recovered> Recover(const Context& ctx);

  // For tests only. The options may be changed between operations (a
  // smaller limit, another clock, a manifests path that cannot be written).
  ServiceOptions& TEST_Options() { return o_; }
  // Removes a release's row, directory and manifest, under the lock.
  Result<void> TEST_RemoveRelease(const Context& ctx, const std::string& id);
  // Returns once the files of every release removed so far are deleted.
  void TEST_WaitForRemovals() { remover_.Wait(); }

 private:
  Result<void> validate() const;
  SystemTime now() const;
  archive::ExtractLimits extractLimits() const;
  std::set<std::string> retained(const std::vector<Release>& releases, const std::string& keep) const;

  // REQUIRES: mu_ is held (for all below).
  Result<void> activateLocked(const Context& ctx, const std::string& id);
  void pruneAfterOperation(const Context& ctx, const std::string& id);
  // The warning of a retention run that failed (or, for a preview, could not
  // tell which release to keep): the operation itself has succeeded.
  void logRetentionFailure(const std::string& id) const;
  Result<void> pruneLocked(const Context& ctx, const std::string& keep);
  Result<void> removeRelease(const Context& ctx, const std::string& id);
  Result<std::string> nextID(const Context& ctx);
  Result<void> validateAssets(const Context& ctx, const Manifest& manifest);
  Result<std::set<std::string>> retainedAssetReferences(const Context& ctx, const std::vector<Release>& releases,
                                                        const std::string& current);
  Result<Manifest> readRetainedManifest(const std::string& id);

  Repository repository_;
  ServiceOptions o_;
  ::vira::OperationLock mu_;
  Remover remover_;  // deletes the files of removed releases after the operation
};

std::unique_ptr<Service> NewService(Repository repository, ServiceOptions options);

}  // namespace vira::release
