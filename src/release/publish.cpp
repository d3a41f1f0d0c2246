// The publish pipeline: one upload request becomes a stored, recorded and
// activated release (or, for a preview, one that is not activated). Until the row is inserted, a failure leaves
// releases/ and manifests/ exactly as they were.
#include <cerrno>

#include "asset/verify.h"
#include "base/scope_exit.h"
#include "base/syserror.h"
#include "mime/media_type.h"
#include "platform/fd.h"
#include "platform/links.h"
#include "platform/platform.h"
#include "release/current_link.h"
#include "release/errors.h"
#include "release/service.h"
#include "release/upload.h"
#include "release/upload_spool.h"
#include "securefile/securefile.h"
#include "token/token.h"

namespace vira::release {

namespace {

constexpr int kIDAttempts = 16;
constexpr size_t kListedInvalidAssets = 100;

// Reads what is left of a part so the client's upload is consumed before an
// error is returned; its own failure does not matter.
void DiscardRest(mime::MultipartPart* part) {
  if (part) (void)part->Discard();
}

}  // namespace

Result<std::string> Service::nextID(const Context& ctx) {
  for (int attempt = 0; attempt < kIDAttempts; ++attempt) {
    VIRA_TRY(std::string id, NewID(now()));
    VIRA_TRY(bool exists, repository_.Exists(ctx, id));
    if (exists) continue;
    auto type = platform::Lstat(o_.Layout.Releases + "/" + id);
    if (!type) {
      if (IsNotExist(type.error())) return id;
      return Failf("check release directory: {}", type.error());
    }
  }
  return Fail(Error("unable to allocate a unique release ID"));
}

Result<void> Service::validateAssets(const Context& ctx, const Manifest& manifest) {
  AssetValidationError invalid;
  for (const Asset& asset : manifest.Assets) {
    VIRA_TRY(std::string_view reason, asset::VerifyStored(ctx, o_.Layout.Assets, asset.Key, asset.Size, asset.SHA256));
    if (reason.empty()) continue;
    ++invalid.Count;
    if (invalid.Assets.size() < kListedInvalidAssets) invalid.Assets.push_back({asset.Key, std::string(reason)});
  }
  if (invalid.Count > 0) return Fail(Error::Kind(std::move(invalid), "release references missing or invalid assets"));
  return Ok();
}

Result<PublishResult> Service::Publish(const Context& ctx, PublishRequest* request, const token::Token& token,
                                       PublishOptions options) {
  if (!request) return Fail(Error("release request is required"));
  VIRA_CHECK(validate());

  // Clean-up, in reverse order of registration: upload directory, the
  // operation lock, staging directory, archive file, then the manifest and
  // the moved release directory unless the row went in.
  std::string upload_dir;
  ScopeExit remove_upload = [&] {
    if (!upload_dir.empty()) (void)platform::RemoveAll(upload_dir);
  };

  if (int64_t declared = request->ContentLength(); declared > o_.Limits.RequestBytes)
    return Fail(NewLimitError("request size"));
  auto media = mime::ParseMediaType(request->ContentType());
  if (!media || media->Essence() != "multipart/form-data") return Fail(NewMediaTypeError("request"));

  requestLimitReader body(request->Body(), o_.Limits.RequestBytes);
  auto boundary = media->params.Get("boundary");
  auto opened = mime::MultipartReader::Open(body, boundary ? *boundary : std::string_view());
  if (!opened || !boundary) return Fail(NewUploadError("request is not valid multipart/form-data"));
  mime::MultipartReader& parts = **opened;

  VIRA_TRY(mime::MultipartPart * metadata_part, nextExpectedPart(parts, "metadata", "application/json"));
  auto metadata_bytes = readPartBounded(*metadata_part, o_.Limits.MetadataBytes, "metadata size");
  DiscardRest(metadata_part);
  if (!metadata_bytes) return Fail(metadata_bytes.error());
  VIRA_TRY(Metadata metadata, ParseMetadata(*metadata_bytes));

  VIRA_TRY(mime::MultipartPart * manifest_part, nextExpectedPart(parts, "manifest", "application/json"));
  auto manifest_bytes = readHashedPartBounded(*manifest_part, o_.Limits.ManifestBytes, "manifest size");
  DiscardRest(manifest_part);
  if (!manifest_bytes) return Fail(manifest_bytes.error());
  if (static_cast<int64_t>(manifest_bytes->bytes.size()) != metadata.ManifestSize ||
      manifest_bytes->sha256 != metadata.ManifestSHA256)
    return Fail(NewUploadError("manifest hash or size does not match metadata"));
  VIRA_TRY(Manifest manifest, ParseManifest(manifest_bytes->bytes, o_.Limits.ManifestAssets));

  VIRA_TRY(mime::MultipartPart * archive_part, nextExpectedPart(parts, "archive", "application/gzip"));
  auto created_upload = platform::CreateTempDir(o_.Layout.Releases, ".upload-", 0700);
  if (!created_upload) return Failf("create release upload directory: {}", created_upload.error());
  upload_dir = *created_upload;
  std::string archive_path = upload_dir + "/artifact.tar.gz";
  auto spooled = spoolPart(ctx, *archive_part, archive_path);
  DiscardRest(archive_part);
  if (!spooled) return Fail(spooled.error());
  if (spooled->size != metadata.ArchiveSize || spooled->sha256 != metadata.ArchiveSHA256)
    return Fail(NewUploadError("archive hash or size does not match metadata"));

  auto extra = parts.NextPart();
  if (!extra || *extra != nullptr) {
    if (extra && *extra) DiscardRest(*extra);
    return Fail(NewUploadError("request contains extra parts"));
  }

  // Everything above is the client's upload, received and checked without
  // the lock: however slowly it came, it held up nobody else.
  VIRA_TRY(auto lock, mu_.Acquire(ctx));
  std::string stage_dir;
  bool committed = false;
  ScopeExit remove_stage = [&] {
    if (!stage_dir.empty()) (void)platform::RemoveAll(stage_dir);
  };

  VIRA_TRY(std::string id, nextID(ctx));
  auto created_stage = platform::CreateTempDir(o_.Layout.Releases, ".stage-" + id + "-", 0700);
  if (!created_stage) return Failf("create release staging directory: {}", created_stage.error());
  stage_dir = *created_stage;

  auto opened_archive = platform::OpenRead(archive_path);
  if (!opened_archive) return Failf("open release archive: {}", opened_archive.error());
  platform::UniqueFd archive = std::move(*opened_archive);
  ScopeExit close_archive = [&] { archive.Reset(); };
  platform::FdReader archive_reader(archive.get());
  std::string staged = stage_dir + "/release";
  VIRA_CHECK(archive::ExtractTarGzip(ctx, &archive_reader, staged, extractLimits()));
  if (auto r = platform::SetMode(staged, 0755); !r) return Failf("make release publicly readable: {}", r.error());
  VIRA_CHECK(validateAssets(ctx, manifest));

  // Armed before the write: a write that fails in its final directory flush
  // has already put the file in place, and no row owns this ID yet.
  std::string manifest_path = o_.Layout.Manifests + "/" + id + ".json";
  ScopeExit remove_manifest = [&] {
    if (!committed) (void)platform::RemoveFile(manifest_path);
  };
  if (auto r = securefile::WriteFile(manifest_path, manifest_bytes->bytes); !r)
    return Failf("write release manifest: {}", r.error());

  std::string release_dir = o_.Layout.Releases + "/" + id;
  if (auto moved = platform::Rename(staged, release_dir); !moved)
    return Failf("commit release directory: {}", moved.error());
  // The directory is ours from here until the row commits it. The rename must
  // be durable before the row goes in, or a power cut could leave a row whose
  // directory is still the staging one.
  ScopeExit remove_release = [&] {
    if (!committed) (void)platform::RemoveAll(release_dir);
  };
  if (auto r = platform::SyncDir(o_.Layout.Releases); !r) return Failf("commit release directory: {}", r.error());

  Release release;
  release.ID = id;
  release.CreatedAt = std::chrono::floor<std::chrono::seconds>(now());
  release.BlogCommit = metadata.BlogCommit;
  release.ThemeCommits = metadata.ThemeCommits;
  release.RAZVersion = metadata.RAZVersion;
  release.BuildDurationMS = metadata.BuildDurationMS;
  release.Dirty = metadata.Dirty;
  release.DirtySources = metadata.DirtySources;
  release.ManifestSHA256 = metadata.ManifestSHA256;
  release.ManifestSize = metadata.ManifestSize;
  release.ArchiveSHA256 = metadata.ArchiveSHA256;
  release.ArchiveSize = metadata.ArchiveSize;
  release.VIRAVersion = o_.VIRAVersion;
  release.TokenName = token.Name;
  release.Preview = options.Preview;

  VIRA_CHECK(repository_.Create(ctx, release));
  committed = true;  // the release is saved: nothing of it is removed from here on

  if (options.Preview) {
    // Nothing goes live, but retention still bounds what is kept, around the
    // release that is live. Without knowing which one that is, nothing is
    // removed: it could be the one.
    if (auto current = currentID(o_.Layout); current) {
      pruneAfterOperation(ctx, *current);
    } else {
      logRetentionFailure(id);
    }
    return PublishResult{std::move(release), false};
  }

  if (auto r = activateLocked(ctx, id); !r)
    return Fail(Error::Kind(ActivationError{id}, "release was saved but automatic activation failed", &r.error()));
  pruneAfterOperation(ctx, id);
  return PublishResult{std::move(release), true};
}

}  // namespace vira::release
