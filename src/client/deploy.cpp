#include "client/deploy.h"

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "archive/extract.h"
#include "archive/gzip_writer.h"
#include "archive/tar_writer.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/hash_copy.h"
#include "base/scope_exit.h"
#include "client/archive_digests.h"
#include "client/service.h"
#include "client/site_filter.h"
#include "config/vira.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "release/documents.h"

namespace vira::client {

namespace json = boost::json;

namespace {

// Hashes and counts what passes through on its way to the archive file, so
// the archive is not read back to learn its SHA-256.
class HashingWriter final : public Writer {
 public:
  explicit HashingWriter(Writer& out) : out_(out) {}
  Result<void> Write(std::string_view data) override {
    VIRA_CHECK(out_.Write(data));
    sha_.Update(data);
    size_ += static_cast<int64_t>(data.size());
    return Ok();
  }
  Hashed Finish() { return {sha_.FinalHex(), size_}; }
  int64_t size() const { return size_; }

 private:
  Writer& out_;
  Sha256 sha_;
  int64_t size_ = 0;
};

// How a stored copy differs from the file, in the words of the deploy's
// errors and warnings.
constexpr std::string_view kNotRegular = "it is not a regular file";
std::string sizeDamage(int64_t stored, int64_t file) {
  return fmt::format("{} bytes where the file has {}", stored, file);
}

std::string metadataJSON(const DeployOptions& o, const std::string& manifest_sha256, int64_t manifest_size,
                         const Hashed& archive) {
  json::object themes;
  for (const auto& [name, commit] : o.ThemeCommits) themes[name] = commit;
  json::array dirty_sources(o.DirtySources.begin(), o.DirtySources.end());
  json::object doc;
  doc["schemaVersion"] = 1;
  doc["blogCommit"] = o.BlogCommit;
  doc["themeCommits"] = std::move(themes);
  doc["razVersion"] = o.RAZVersion;
  doc["buildDurationMs"] = o.BuildDurationMS;
  doc["dirty"] = !o.DirtySources.empty();
  doc["dirtySources"] = std::move(dirty_sources);
  doc["manifestSha256"] = manifest_sha256;
  doc["manifestSize"] = manifest_size;
  doc["archiveSha256"] = archive.hash;
  doc["archiveSize"] = archive.size;
  return json::serialize(doc);
}

// Runs work(service, index) for every index below count on up to
// `connections` threads, each with a connection of its own; the first
// failure stops the others before their next item and is returned.
Result<void> forEachParallel(const Context& ctx, const DeployOptions& o, size_t count,
                             const std::function<Result<void>(const Context&, Service&, size_t)>& work) {
  ContextSource source(ctx);
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> first;
  auto worker = [&] {
    Service service(o.Service, o.Token, o.Connection);
    for (size_t i = next++; i < count; i = next++) {
      auto done = work(source.context(), service, i);
      if (!done) {
        std::lock_guard lock(mu);
        if (!first) first = done.error();
        source.Cancel();
        return;
      }
    }
  };
  size_t threads = std::min<size_t>(count, static_cast<size_t>(std::max(1, o.Connections)));
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  if (first) return Fail(*first);
  return ctx.Check();
}

}  // namespace

SiteLimits SiteLimits::Of(const std::optional<ServiceInfo>& info) {
  SiteLimits limits;
  if (!info) return limits;
  limits.FromService = true;
  // The service names its limits as vira.yaml does; a name this client does
  // not know, or a value that is no limit, leaves the default.
  for (const auto& [name, value] : info->Limits) {
    int64_t* field = config::IntSetting(limits.Values, name);
    if (field && value > 0) *field = value;
  }
  return limits;
}

std::string SiteLimits::Name(std::string_view key) const {
  if (FromService) return fmt::format("the service's {}", key);
  return fmt::format("{}, vira's default: the service does not report its limits", key);
}

Result<void> CheckSiteNames(const std::vector<archive::TreeEntry>& entries) {
  for (const archive::TreeEntry& entry : entries) {
    auto clean = archive::safeArchivePath(entry.Path);
    if (!clean) return Failf("archive: {}: {}", entry.Path, clean.error());
    if (*clean != entry.Path) return Failf("archive: {}: name is not in its clean form", entry.Path);
    // A .env holds the deploy token (and whatever else the project keeps
    // there); published, it would be served to every reader.
    if (!entry.Directory && (entry.Path == ".env" || entry.Path.ends_with("/.env")))
      return Failf("archive: {}: .env files are never published (they hold tokens)", entry.Path);
  }
  return Ok();
}

Result<int64_t> CheckSiteEntries(const std::vector<archive::TreeEntry>& entries, const SiteLimits& site_limits) {
  VIRA_CHECK(CheckSiteNames(entries));
  const config::VIRA& limits = site_limits.Values;
  int64_t unpacked = 0;
  // A long name's extended header is one more entry to the service, and its
  // record counts as unpacked data.
  int64_t headers = static_cast<int64_t>(entries.size());
  int64_t extended_bytes = 0;
  for (const archive::TreeEntry& entry : entries) {
    const int64_t extended = archive::TarWriter::ExtendedHeaderBytes(entry.Directory ? entry.Path + "/" : entry.Path);
    headers += extended > 0 ? 1 : 0;
    extended_bytes += extended;
    if (entry.Size > limits.FileBytes)
      return Failf("archive: {}: {} bytes exceed the single file limit of {} ({})", entry.Path, entry.Size,
                   limits.FileBytes, site_limits.Name("fileBytes"));
    unpacked += entry.Size;
  }
  if (headers > limits.Entries)
    return Failf("archive: {} entries exceed the limit of {} ({})", headers, limits.Entries,
                 site_limits.Name("entries"));
  if (unpacked + extended_bytes > limits.UnpackedBytes)
    return Failf("archive: unpacked size {} exceeds the limit of {} ({})", unpacked + extended_bytes,
                 limits.UnpackedBytes, site_limits.Name("unpackedBytes"));
  return unpacked;
}

Result<void> CheckCompressionRatio(std::string_view path, int64_t unpacked, int64_t compressed,
                                   const SiteLimits& site_limits) {
  const config::VIRA& limits = site_limits.Values;
  if (unpacked <= limits.CompressionRatioThresholdBytes) return Ok();
  int64_t allowed = 0;
  if (__builtin_mul_overflow(limits.MaxCompressionRatio, compressed, &allowed) || allowed >= unpacked) return Ok();
  return Failf(
      "{}: {} bytes unpacked up to the end of this file against {} compressed bytes before it exceed the "
      "compression ratio limit of {} ({}, checked file by file once {} bytes are unpacked); a large file that does "
      "not compress, such as video or images, belongs in --assets",
      EscapeControls(path), unpacked, compressed, limits.MaxCompressionRatio, site_limits.Name("maxCompressionRatio"),
      limits.CompressionRatioThresholdBytes);
}

Result<DeployResult> Deploy(const Context& ctx, const DeployOptions& o) {
  DeployResult result;

  // Everything local first: nothing is sent for a tree that cannot go out.
  VIRA_TRY(platform::FileInfo site, platform::StatInfo(o.SiteDir));
  if (site.type != platform::FileType::kDirectory) return Failf("site {} is not a directory", o.SiteDir);
  DotfileFilter dotfiles(o.IncludeDotfiles);
  auto entries = archive::ListTree(
      o.SiteDir, [&](const std::string& path, bool directory) { return dotfiles.LeaveOut(path, directory); });
  if (!entries) return Failf("archive: {}", entries.error());
  VIRA_CHECK(dotfiles.CheckIncluded());
  result.LeftOut = dotfiles.LeftOut();
  VIRA_CHECK(CheckSiteNames(*entries));
  std::vector<AssetFile> assets;
  if (!o.AssetsDir.empty()) {
    VIRA_TRY(assets, CollectAssets(ctx, o.AssetsDir, &result.AssetsLeftOut));
  }
  std::string manifest = ManifestJSON(assets);
  result.ManifestSHA256 = Sha256Hex(manifest);
  // The metadata's own fields (commits, versions), with the archive's still
  // to come.
  if (auto parsed = release::ParseMetadata(metadataJSON(o, result.ManifestSHA256, static_cast<int64_t>(manifest.size()),
                                                        Hashed{std::string(64, '0'), 0}));
      !parsed)
    return Failf("metadata: {}", parsed.error());

  // The service's limits before the checks that apply them, and what it
  // speaks: one request that uploads nothing.
  Service service(o.Service, o.Token, o.Connection);
  VIRA_TRY(const std::optional<ServiceInfo> info, service.Info(ctx));
  if (o.Preview && (!info || !info->Supports("preview"))) {
    // Asked first: a service that does not know previews would answer the
    // preview's publish with 404 only once the whole archive is sent.
    return Fail(
        Error("the service does not publish previews (its vira is older than this client); nothing was uploaded; "
              "deploy without --preview, or upgrade vira on the server"));
  }
  const SiteLimits site_limits = SiteLimits::Of(info);
  const config::VIRA& limits = site_limits.Values;
  result.LimitsFromService = site_limits.FromService;

  VIRA_TRY(const int64_t unpacked, CheckSiteEntries(*entries, site_limits));
  result.Entries = static_cast<int64_t>(entries->size());
  if (static_cast<int64_t>(assets.size()) > limits.ManifestAssets)
    return Failf("manifest: {} assets exceed the limit of {} ({})", assets.size(), limits.ManifestAssets,
                 site_limits.Name("manifestAssets"));
  if (static_cast<int64_t>(manifest.size()) > limits.ManifestBytes)
    return Failf("manifest: {} bytes exceed the limit of {} ({})", manifest.size(), limits.ManifestBytes,
                 site_limits.Name("manifestBytes"));
  if (auto parsed = release::ParseManifest(manifest, limits.ManifestAssets); !parsed)
    return Failf("manifest: {}", parsed.error());

  // The archive. With the digest cache, its tar stream is hashed first: a
  // stream compressed before needs no second compression to be compared
  // with the current release, which is all an unchanged site needs.
  ArchiveDigests digests =
      ArchiveDigests::Load(o.DigestsPath, fmt::format("vira {}; {}", o.RAZVersion, archive::GzipWriter::Format()));
  std::optional<Hashed> archive;
  if (!o.DigestsPath.empty()) {
    DiscardWriter discard;
    HashingWriter tar(discard);
    auto hashed = archive::WriteTreeTar(ctx, o.SiteDir, *entries, tar);
    if (!hashed) return Failf("archive: {}", hashed.error());
    archive = digests.Find(tar.Finish().hash);
  }
  std::optional<platform::TempFile> archive_file;
  ScopeExit remove_archive = [&] {
    if (archive_file) (void)platform::RemoveFile(archive_file->path);
  };
  // Writes the gzip tar to a temporary file, hashing both streams as they
  // pass: the cache learns the pair from the one pass that made the file,
  // so a site that changes between two passes can never pair them wrongly.
  auto writeArchive = [&]() -> Result<Hashed> {
    VIRA_TRY(archive_file, platform::CreateTempFile(o.TempDir, "vira-deploy-", 0600, ".tar.gz"));
    platform::FdWriter file(archive_file->fd.get());
    HashingWriter compressed(file);
    archive::GzipWriter gzip(compressed);
    HashingWriter tar(gzip);
    int64_t unpacked_so_far = 0;
    auto ratio = [&](const archive::TreeEntry& file) {
      unpacked_so_far += file.Size;
      return CheckCompressionRatio(file.Path, unpacked_so_far, compressed.size(), site_limits);
    };
    auto written = archive::WriteTreeTar(ctx, o.SiteDir, *entries, tar, ratio);
    if (written) written = gzip.Close();
    if (!written) return Failf("archive: {}", written.error());
    archive_file->fd.Reset();
    Hashed made = compressed.Finish();
    digests.Remember(tar.Finish().hash, made);
    return made;
  };
  // The metadata for an archive, once it passes the checks the service makes.
  auto metadataFor = [&](const Hashed& made) -> Result<std::string> {
    if (unpacked > limits.CompressionRatioThresholdBytes && unpacked > limits.MaxCompressionRatio * made.size)
      return Failf("archive: compression ratio exceeds the limit of {} ({})", limits.MaxCompressionRatio,
                   site_limits.Name("maxCompressionRatio"));
    std::string metadata = metadataJSON(o, result.ManifestSHA256, static_cast<int64_t>(manifest.size()), made);
    if (static_cast<int64_t>(metadata.size()) > limits.MetadataBytes)
      return Failf("metadata: {} bytes exceed the limit of {} ({})", metadata.size(), limits.MetadataBytes,
                   site_limits.Name("metadataBytes"));
    if (auto parsed = release::ParseMetadata(metadata); !parsed) return Failf("metadata: {}", parsed.error());
    // The multipart framing (boundaries and part headers) takes a few
    // hundred bytes; 1024 covers it.
    int64_t request_bytes = static_cast<int64_t>(metadata.size() + manifest.size()) + made.size + 1024;
    if (request_bytes > limits.RequestBytes)
      return Failf("archive: the release upload of {} bytes exceeds the limit of {} ({})", request_bytes,
                   limits.RequestBytes, site_limits.Name("requestBytes"));
    return metadata;
  };
  if (!archive) {
    VIRA_TRY(archive, writeArchive());
  }
  VIRA_TRY(std::string metadata, metadataFor(*archive));
  result.ArchiveSize = archive->size;
  result.ArchiveSHA256 = archive->hash;

  // Then: is this the release the service already serves?
  VIRA_TRY(ReleaseList list, service.ListReleases(ctx));
  for (const ReleaseInfo& r : list.Releases) {
    if (r.ID == list.CurrentID && r.ArchiveSHA256 == result.ArchiveSHA256 &&
        r.ManifestSHA256 == result.ManifestSHA256) {
      result.Unchanged = true;
      result.ReleaseID = r.ID;
    }
  }

  // Which assets it holds, the upload of the missing ones, the repair of
  // damaged ones when asked.
  struct {
    std::atomic<int64_t> checked{0}, uploaded{0}, stored{0}, missing{0}, repaired{0}, damaged{0}, bytes{0};
  } n;
  std::mutex progress_mu;
  auto report = [&](std::string_view phase) {
    if (!o.OnProgress) return;
    std::lock_guard lock(progress_mu);
    o.OnProgress({phase, static_cast<int64_t>(assets.size()), n.checked, n.uploaded, n.bytes});
  };
  auto sent = [&](int64_t bytes) {
    n.bytes += bytes;
    report("assets");
  };
  auto repair = [&](const Context& c, Service& s, const AssetFile& a, std::string_view why) -> Result<void> {
    if (!o.Repair)
      return Failf(
          "asset {}: the stored copy is damaged ({}); deploy again with --repair and an admin token to "
          "replace it",
          a.Key, why);
    auto repaired = s.RepairAsset(c, a.Hash, a.Extension, a.Path, a.Size, sent);
    if (!repaired) {
      const ServiceError* e = As<ServiceError>(repaired.error());
      if (e && e->Status == 403) return Failf("asset {}: repair needs an admin token: {}", a.Key, repaired.error());
      return Failf("asset {}: repair: {}", a.Key, repaired.error());
    }
    if (*repaired) ++n.repaired;
    return Ok();
  };
  auto isConflict = [](const Error& err) {
    const ServiceError* e = As<ServiceError>(err);
    return e && e->Status == 409;
  };

  bool upload = !o.DryRun && !(result.Unchanged && !o.Force);
  // An asset the check did not find stored as it is here: missing (damage
  // empty) or damaged (damage says how). Counted, uploaded or repaired.
  auto settle = [&](const Context& c, Service& s, const AssetFile& a, const std::string& damage) -> Result<void> {
    if (!damage.empty()) {
      if (!upload) {
        ++n.damaged;
        return Ok();
      }
      return repair(c, s, a, damage);
    }
    if (!upload) {
      ++n.missing;
      return Ok();
    }
    auto put = s.PutAsset(c, a.Hash, a.Extension, a.Path, a.Size, sent);
    // Stored meanwhile, but with other content: the store kept a damaged copy.
    if (!put && isConflict(put.error())) return repair(c, s, a, "its content differs");
    if (!put) return Fail(put.error());
    ++n.uploaded;
    report("assets");
    return Ok();
  };
  if (info && info->Supports("assets-check")) {
    // One round trip for the whole manifest, even when nothing is to be
    // published: the summary still tells of missing and damaged copies.
    std::vector<AssetSize> asked;
    asked.reserve(assets.size());
    for (const AssetFile& a : assets) asked.push_back({a.Key, a.Size});
    VIRA_TRY(AssetCheck checked, service.CheckAssets(ctx, asked, {limits.ManifestAssets, limits.ManifestBytes}));
    std::vector<std::pair<const AssetFile*, std::string>> pending;
    auto find = [&](const std::string& key) {
      return &*std::lower_bound(assets.begin(), assets.end(), key,
                                [](const AssetFile& a, const std::string& k) { return a.Key < k; });
    };
    for (const std::string& key : checked.Missing) pending.emplace_back(find(key), "");
    for (const DamagedAsset& d : checked.Damaged) {
      const AssetFile* a = find(d.Key);
      if (d.Reason == "not_regular") {
        pending.emplace_back(a, kNotRegular);
      } else if (d.Reason == "size_mismatch" && d.StoredSize) {
        pending.emplace_back(a, sizeDamage(*d.StoredSize, a->Size));
      } else {
        pending.emplace_back(a, "the service reports " + EscapeControls(d.Reason));
      }
    }
    std::sort(pending.begin(), pending.end());
    n.checked = static_cast<int64_t>(assets.size());
    n.stored = static_cast<int64_t>(assets.size() - pending.size());
    report("assets");
    VIRA_CHECK(forEachParallel(ctx, o, pending.size(), [&](const Context& c, Service& s, size_t i) {
      return settle(c, s, *pending[i].first, pending[i].second);
    }));
  } else {
    VIRA_CHECK(forEachParallel(ctx, o, assets.size(), [&](const Context& c, Service& s, size_t i) -> Result<void> {
      const AssetFile& a = assets[i];
      std::string damage;
      auto size = s.StoredSize(c, a.Hash, a.Extension);
      if (!size && !isConflict(size.error())) return Fail(size.error());
      if (!size) {
        damage = kNotRegular;
      } else if (*size && **size != a.Size) {
        damage = sizeDamage(**size, a.Size);
      } else if (*size) {
        ++n.stored;
      }
      ++n.checked;
      report("assets");
      if (size && *size && damage.empty()) return Ok();
      return settle(c, s, a, damage);
    }));
  }
  result.AssetsUploaded = n.uploaded;
  result.AssetsStored = n.stored;
  result.AssetsMissing = n.missing;
  result.AssetsDamaged = n.damaged;
  if (!upload) {
    result.AssetsRepaired = n.repaired;
    return result;
  }

  if (!archive_file) {
    // Known from the cache so far; a site that changed since the hash gives
    // other bytes, and the documents follow them.
    VIRA_TRY(archive, writeArchive());
    VIRA_TRY(metadata, metadataFor(*archive));
    result.ArchiveSize = archive->size;
    result.ArchiveSHA256 = archive->hash;
  }
  auto publish = [&] {
    return service.Publish(
        ctx, metadata, manifest, archive_file->path, archive->size,
        [&](int64_t bytes) {
          n.bytes += bytes;
          report("release");
        },
        o.Preview);
  };
  auto published = publish();
  // The publish reads every stored file whole, which HEAD does not: a copy
  // of the right size with other bytes shows up only here.
  if (!published) {
    const ServiceError* e = As<ServiceError>(published.error());
    std::vector<const AssetFile*> damaged;
    if (e && e->Status == 409) {
      for (const InvalidAsset& bad : e->InvalidAssets) {
        if (bad.Reason == "missing") continue;
        auto it = std::lower_bound(assets.begin(), assets.end(), bad.Key,
                                   [](const AssetFile& a, const std::string& key) { return a.Key < key; });
        if (it != assets.end() && it->Key == bad.Key) damaged.push_back(&*it);
      }
    }
    if (damaged.empty()) return Fail(published.error());
    if (!o.Repair)
      return Failf("{}; deploy again with --repair and an admin token to replace the damaged copies",
                   published.error());
    for (const AssetFile* a : damaged) VIRA_CHECK(repair(ctx, service, *a, "the service found it damaged"));
    published = publish();
    if (!published) return Fail(published.error());
  }
  result.AssetsRepaired = n.repaired;
  result.Published = true;
  result.Preview = published->Preview;
  result.ReleaseID = published->ID;
  return result;
}

}  // namespace vira::client
