// The three parts of a release upload, made as the client tool makes them:
// a site packed with tar and gzip, the asset manifest and the metadata that
// names both by size and SHA-256.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"

namespace vira::e2e {

struct Asset {
  std::string content;
  std::string extension = "png";

  std::string Hash() const;
  // "<hash>.<extension>", the last part of its request path.
  std::string FileName() const;
  // The store's key: two hash digits, "/", the file name.
  std::string Key() const;
};

// The manifest document listing assets, sorted by key as the client sorts.
std::string ManifestJSON(std::vector<Asset> assets);
// The metadata document for these manifest and archive bytes.
std::string MetadataJSON(const std::string& manifest, const std::string& archive);

enum class TarRecords {
  kOneBlock,  // tar -b1: the archive ends right after its end marker
  kDefault,   // tar's default record padding after the end marker
};

// A site as a release unpacks it: relative path -> file content, or "<dir>"
// for a directory.
using SiteFiles = std::map<std::string, std::string>;

// Writes dir/name/ with the site's files in site/, site.tar.gz,
// manifest.json listing assets (sorted by key) and metadata.json; returns
// that folder.
std::string WriteRelease(const vira::testing::TempDir& dir, const std::string& name, const SiteFiles& site,
                         std::vector<Asset> assets, TarRecords records = TarRecords::kOneBlock);
// The same for a site of one file, index.html holding page.
std::string WriteRelease(const vira::testing::TempDir& dir, const std::string& name, const std::string& page,
                         std::vector<Asset> assets, TarRecords records = TarRecords::kOneBlock);

// curl's -F arguments that upload the release in folder.
std::vector<std::string> ReleaseForm(const std::string& folder);

// The boundary of ReleaseFormBody.
inline constexpr std::string_view kFormBoundary = "vira-e2e-form";
// The multipart/form-data body that uploads the release in folder, parts as
// ReleaseForm names them, for clients that send raw bytes.
std::string ReleaseFormBody(const std::string& folder);

}  // namespace vira::e2e
