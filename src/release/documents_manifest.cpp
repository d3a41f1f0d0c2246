/*
 * Turns the bytes of an asset manifest into a checked Manifest, in two stages. The strict reader
 * first builds a JSON tree of bounded size, and the decode functions sort its members into records
 * of optional fields, checking only names and types. ParseManifest and parseAsset then apply the
 * field rules, where an absent member fails like a wrong one. Assets are decoded and checked one
 * at a time in document order, so the first bad element ends the work.
 */
#include <optional>
#include <string>
#include <utility>

#include "release/documents.h"

#include "asset/key.h"
#include "release/documents_rules.h"
#include "strictjson/json.h"

namespace vira::release {
namespace {

struct ManifestRecord {
  std::optional<int64_t> schema_version;
  // Points into the parsed document, which must therefore outlive the record; null means the
  // member was absent.
  const strictjson::JSONValue* assets = nullptr;  // elements are decoded one by one later
};

bool decodeManifestRecord(const strictjson::JSONValue& doc, ManifestRecord* rec) {
  if (doc.type != strictjson::JSONValue::Type::kObject) return false;
  for (const auto& [name, value] : doc.members) {
    // Stays false for a name that matches no branch, which is how an unknown member is refused. A
    // missing member passes here and is caught by the field rules.
    bool ok = false;
    if (name == "schemaVersion") {
      ok = strictjson::DecodeInt64(value, &rec->schema_version);
    } else if (name == "assets") {
      ok = value.type == strictjson::JSONValue::Type::kArray;
      rec->assets = &value;
    }
    if (!ok) return false;
  }
  return true;
}

struct AssetRecord {
  std::optional<std::string> key;
  std::optional<std::string> sha256;
  std::optional<std::string> extension;
  std::optional<int64_t> size;
};

bool decodeAssetRecord(const strictjson::JSONValue& element, AssetRecord* rec) {
  if (element.type != strictjson::JSONValue::Type::kObject) return false;
  for (const auto& [name, value] : element.members) {
    bool ok = false;
    if (name == "key")
      ok = strictjson::DecodeString(value, &rec->key);
    else if (name == "sha256")
      ok = strictjson::DecodeString(value, &rec->sha256);
    else if (name == "extension")
      ok = strictjson::DecodeString(value, &rec->extension);
    else if (name == "size")
      ok = strictjson::DecodeInt64(value, &rec->size);
    if (!ok) return false;
  }
  return true;
}

// Checks the hash, extension and size before the key, because the expected key is built from the
// first two. The index only serves the error path: a bad key in the fourth element is reported as
// assets[3].key.
Result<Asset> parseAsset(const strictjson::JSONValue& element, size_t index) {
  std::string path = "assets[" + std::to_string(index) + "]";
  AssetRecord rec;
  if (!decodeAssetRecord(element, &rec)) return Fail(NewValidationError(path, "invalid structure"));
  std::string sha256 = rec.sha256.value_or("");
  std::string extension = rec.extension.value_or("");
  if (!IsLowerHex(sha256, 64)) return Fail(NewValidationError(path + ".sha256", "must be a lowercase SHA-256"));
  if (!IsLowerAlnum(extension))
    return Fail(NewValidationError(path + ".extension", "must be a lowercase extension without a dot"));
  if (!asset::IsAllowedExtension(extension))
    return Fail(NewValidationError(path + ".extension", "is not an allowed asset extension"));
  if (!rec.size || *rec.size < 0) return Fail(NewValidationError(path + ".size", "must be a non-negative integer"));
  // The key is derived, not taken from the document: a hash starting ab12 gives ab/ab12...
  // followed by a dot and the extension. An absent key reads as empty and cannot match, since the
  // derived one contains a slash and a dot.
  std::string key = sha256.substr(0, 2) + "/" + sha256 + "." + extension;
  if (rec.key.value_or("") != key)
    return Fail(NewValidationError(path + ".key", "does not match the SHA-256 and extension"));
  return Asset{std::move(key), std::move(sha256), std::move(extension), *rec.size};
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view bytes, int64_t asset_limit) {
  if (asset_limit <= 0) return Fail(Error("manifest asset limit must be positive"));
  // A valid manifest holds its object, schemaVersion, the array, and per
  // asset an object of four members: a document with more values than that
  // is beyond the limit (or not a manifest at all), and building its whole
  // tree would cost a hundred times its size in memory.
  strictjson::StrictJSONOptions options;
  // For a limit of 2 this gives 13: three fixed values, two asset objects and their eight members.
  // The arithmetic is unsigned, so a huge limit wraps with a defined result, which the next line
  // then discards; below 2^58 the sum stays under 2^61 and is exact.
  const uint64_t values = 3 + 5 * static_cast<uint64_t>(asset_limit);
  options.max_values = asset_limit < (int64_t{1} << 58) ? static_cast<size_t>(values) : 0;
  auto doc = strictjson::ReadStrictJSON(bytes, options);
  // Tested before the general failure, or an oversized manifest would be reported as invalid JSON.
  if (!doc && Is(doc.error(), strictjson::ErrTooManyJSONValues))
    return Fail(NewValidationError("assets", "exceeds the configured limit"));
  if (!doc) return Fail(NewValidationError("", "invalid JSON"));
  ManifestRecord rec;
  if (!decodeManifestRecord(*doc, &rec)) return Fail(NewValidationError("", "invalid JSON structure"));
  // An empty optional compares unequal to 1, so a missing version fails here too.
  if (rec.schema_version != 1) return Fail(NewValidationError("schemaVersion", "must be 1"));
  if (!rec.assets) return Fail(NewValidationError("assets", "must be an array"));
  // The bound on values does not replace the count below: with a limit of 2, ten bare numbers in
  // the array bring the total to just 13 values, yet they are ten elements.
  const std::vector<strictjson::JSONValue>& elements = rec.assets->elements;
  // Counted before any element is looked at, so an oversized manifest costs
  // no per-element work.
  if (static_cast<uint64_t>(elements.size()) > static_cast<uint64_t>(asset_limit))
    return Fail(NewValidationError("assets", "exceeds the configured limit"));

  Manifest manifest;
  manifest.SchemaVersion = 1;
  // An empty array is accepted and gives a manifest without assets.
  manifest.Assets.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    VIRA_TRY(Asset asset, parseAsset(elements[i], i));
    // Each key is compared with the last one accepted, so strict order also rules out duplicates
    // anywhere in the list. Keys begin with the hash, so assets that share a hash are ordered by
    // extension.
    if (i > 0 && !(asset.Key > manifest.Assets.back().Key))
      return Fail(NewValidationError("assets", "must be sorted by key and contain unique keys"));
    manifest.Assets.push_back(std::move(asset));
  }
  return manifest;
}

}  // namespace vira::release
