// The vira HTTP API as calls: each sends one request over the connection and
// reads the JSON envelope {"code","msg","data"} of the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/http_client.h"
#include "client/url.h"

namespace vira::client {

// One asset the service found missing or invalid in a publish.
struct InvalidAsset {
  std::string Key;
  std::string Reason;
};

// An answer other than the success the call expects. Its message reads
// "service answered <status>: <msg> (code <code>, request <id>)", followed
// for a 409 by "; invalid assets: <key> (<reason>), ..." naming the first 20
// and then "and <n> more". The message's texts from the service have their
// control characters escaped (EscapeControls); the fields hold them as sent.
struct ServiceError {
  int Status = 0;
  int64_t Code = 0;  // 0 when the answer carried no envelope
  std::string Msg;
  std::string RequestID;
  std::vector<InvalidAsset> InvalidAssets;
  int64_t InvalidAssetCount = 0;
};

// The fields of a release the commands show or compare.
struct ReleaseInfo {
  std::string ID;
  std::string CreatedAt;
  std::string BlogCommit;
  std::string TokenName;
  std::string ManifestSHA256;
  std::string ArchiveSHA256;
  int64_t ArchiveSize = 0;
  bool Dirty = false;
  bool IsCurrent = false;
  bool Preview = false;     // published without going live, and never live since
  bool WasPreview = false;  // of an activation: the release was a preview until then
};

// What GET /api/v1/service says of a service.
struct ServiceInfo {
  std::string Version;
  std::vector<std::string> Features;      // the protocol's extensions it speaks ("preview")
  std::map<std::string, int64_t> Limits;  // by configuration key ("fileBytes", ...)

  bool Supports(std::string_view feature) const;
};

// One asset as the asset check names it.
struct AssetSize {
  std::string Key;  // "<P>/<H>.<E>"
  int64_t Size = 0;
};

// A stored copy the asset check found damaged. Reason is "not_regular"
// (something other than a file holds the key) or "size_mismatch" (then
// StoredSize is the stored copy's size), or whatever a later service names.
struct DamagedAsset {
  std::string Key;
  std::string Reason;
  std::optional<int64_t> StoredSize;
};

// What the asset check found: the assets not stored and those stored
// damaged, each in the order asked; every other asset is stored as asked.
struct AssetCheck {
  std::vector<std::string> Missing;
  std::vector<DamagedAsset> Damaged;
};

// How much one asset check request may carry: the service's manifestAssets
// and manifestBytes (0 or less: no bound).
struct AssetCheckLimits {
  int64_t Assets = 0;
  int64_t Bytes = 0;
};

struct ReleaseList {
  std::string CurrentID;              // empty when no release is current
  std::vector<ReleaseInfo> Releases;  // newest first, as the service lists them
  std::string DataJSON;               // the envelope's data as the service wrote it
};

struct GCResult {
  bool DryRun = true;
  int64_t CandidateCount = 0;
  int64_t CandidateBytes = 0;
  int64_t DeletedCount = 0;
  int64_t DeletedBytes = 0;
  std::vector<std::string> SampleKeys;
  std::string DataJSON;
};

// Every call fails with a ServiceError kind for an unexpected answer,
// "<what>: invalid answer: ..." for an answer that is no envelope of the
// expected form, or the connection's errors.
class Service {
 public:
  Service(URL url, std::string token, ConnectionOptions options = {})
      : conn_(std::move(url), std::move(token), std::move(options)) {}

  // HEAD /api/v1/assets/<hash>.<ext>: the stored copy's size (200), no
  // value when none is stored (404).
  Result<std::optional<int64_t>> StoredSize(const Context& ctx, const std::string& hash, const std::string& extension);
  // PUT /api/v1/assets/<hash>.<ext>, the body streamed from file; on_sent
  // as Request::OnSent.
  Result<void> PutAsset(const Context& ctx, const std::string& hash, const std::string& extension,
                        const std::string& file, int64_t size, const std::function<void(int64_t)>& on_sent = {});
  // PUT /api/v1/assets/<hash>.<ext>/repair (admin token): true when the
  // stored copy was replaced, false when it already held this content.
  Result<bool> RepairAsset(const Context& ctx, const std::string& hash, const std::string& extension,
                           const std::string& file, int64_t size, const std::function<void(int64_t)>& on_sent = {});
  // POST /api/v1/assets/check, for a service with the feature
  // "assets-check": which of `assets` (ascending by key, each once) the
  // store lacks or holds damaged. As many requests as `limits` need, one
  // after the other on this connection; none for no assets. An answer that
  // names an asset not asked for, or one twice, is "check assets: invalid
  // answer: ...".
  Result<AssetCheck> CheckAssets(const Context& ctx, const std::vector<AssetSize>& assets, AssetCheckLimits limits);
  // GET /api/v1/service; nothing for a service that predates it (404).
  Result<std::optional<ServiceInfo>> Info(const Context& ctx);
  // GET /api/v1/releases.
  Result<ReleaseList> ListReleases(const Context& ctx);
  // POST /api/v1/releases: metadata, manifest and archive (streamed from
  // archive_file) in one multipart/form-data body; POST
  // /api/v1/releases/preview, the same body, for a preview.
  Result<ReleaseInfo> Publish(const Context& ctx, const std::string& metadata, const std::string& manifest,
                              const std::string& archive_file, int64_t archive_size,
                              const std::function<void(int64_t)>& on_sent = {}, bool preview = false);
  // POST /api/v1/releases/<id>/activate.
  Result<ReleaseInfo> Activate(const Context& ctx, const std::string& id);
  // POST /api/v1/maintenance/gc.
  Result<GCResult> CollectGarbage(const Context& ctx, bool dry_run);

 private:
  Connection conn_;
};

}  // namespace vira::client
