/*
 * Turns a directory into hashed asset records and renders them as JSON. HashAssetTree lists,
 * filters and hashes the files, and the first refusal ends the run; CollectAssets sorts its result
 * by key and removes duplicates. The manifest is built from such records for the service, while
 * the asset map needs the list that still has its duplicates.
 */
#include "client/assets.h"

#include <algorithm>
#include <boost/json.hpp>

#include "archive/tree_archive.h"
#include "asset/key.h"
#include "base/encoding.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::client {

namespace json = boost::json;

Result<Hashed> HashFile(const Context& ctx, const std::string& root, const std::string& rel) {
  // A directory swapped for a link since the listing must not lead out of
  // the assets.
  VIRA_TRY(platform::UniqueFd fd, platform::OpenReadBeneath(root, rel));
  platform::FdReader reader(fd.get());
  return HashCopy(ctx, reader, nullptr);
}

namespace {

// .DS_Store, .git/, Thumbs.db and the like: never media, and no reason to
// stop a deploy.
bool clutter(std::string_view rel) {
  // Each path element is tested for a leading dot, but only the last one against the two file
  // names: ".git/config" is clutter at its first element, "a/Thumbs.db" at its last, and
  // "thumbs.db/a.png" is not.
  for (size_t start = 0; start <= rel.size();) {
    size_t end = std::min(rel.find('/', start), rel.size());
    std::string_view element = rel.substr(start, end - start);
    if (element.starts_with('.')) return true;
    if (end == rel.size()) {
      std::string lower(element);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return lower == "thumbs.db" || lower == "desktop.ini";
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::vector<AssetFile>> HashAssetTree(const Context& ctx, const std::string& dir,
                                             std::vector<std::string>* left_out) {
  auto entries = archive::ListTree(dir);
  if (!entries) return Failf("assets: {}", entries.error());
  std::vector<AssetFile> assets;
  for (const archive::TreeEntry& entry : *entries) {
    if (entry.Directory) continue;
    // Tested before the extension, because a refused extension fails the whole tree while clutter
    // is merely skipped.
    if (clutter(entry.Path)) {
      if (left_out) left_out->push_back(entry.Path);
      continue;
    }
    std::string path = dir + "/" + entry.Path;
    std::string_view base = entry.Path;
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    size_t dot = base.rfind('.');
    // Only the part after the last dot counts: "a.tar.gz" gives "gz", while "README" and "photo."
    // both give an empty extension.
    std::string_view extension = dot == std::string_view::npos || dot == 0 ? "" : base.substr(dot + 1);
    // Refused before the file is hashed; the key rules lower the case.
    if (!asset::ContentTypeForExtension(extension))
      return Failf("assets: {}: extension {} is not allowed", path, Quote(extension));
    auto hashed = HashFile(ctx, dir, entry.Path);
    if (!hashed) return Failf("assets: {}: {}", path, hashed.error());
    VIRA_TRY(asset::ParsedKey key, asset::ParseRequestKey(hashed->hash, extension));
    assets.push_back({path, entry.Path, hashed->hash, key.Extension, key.Key, hashed->size});
  }
  return assets;
}

Result<std::vector<AssetFile>> CollectAssets(const Context& ctx, const std::string& dir,
                                             std::vector<std::string>* left_out) {
  VIRA_TRY(std::vector<AssetFile> assets, HashAssetTree(ctx, dir, left_out));
  // std::unique only removes neighbours, so equal keys must be adjacent first, and Deploy also
  // binary-searches this list by Key. The key includes the extension, so identical bytes saved as
  // .jpg and .png remain two assets. Which path survives among equal keys is not fixed, as
  // std::sort is not stable.
  std::sort(assets.begin(), assets.end(), [](const AssetFile& a, const AssetFile& b) { return a.Key < b.Key; });
  assets.erase(
      std::unique(assets.begin(), assets.end(), [](const AssetFile& a, const AssetFile& b) { return a.Key == b.Key; }),
      assets.end());
  return assets;
}

std::string ManifestJSON(const std::vector<AssetFile>& assets) {
  json::array list;
  // Deploy compares the SHA-256 of this text with the current release's, so a change in member
  // order or list order makes an unchanged site look new.
  for (const AssetFile& a : assets)
    list.push_back(json::object{{"key", a.Key}, {"sha256", a.Hash}, {"extension", a.Extension}, {"size", a.Size}});
  json::object doc;
  doc["schemaVersion"] = 1;
  doc["assets"] = std::move(list);
  return json::serialize(doc);
}

std::string AssetMapJSON(const std::vector<AssetFile>& files, std::string_view prefix) {
  json::object map;
  // Pass HashAssetTree's list here: two files with equal content each need their own member
  // pointing to the same URL, and CollectAssets would have dropped one.
  for (const AssetFile& f : files) map[f.RelPath] = std::string(prefix) + f.Key;
  return json::serialize(map) + "\n";
}

}  // namespace vira::client
