#include "api/internal/asset_check.h"

#include <optional>

#include "asset/key.h"
#include "strictjson/json.h"

namespace vira::api::internal {

namespace {

using Type = strictjson::JSONValue::Type;

std::optional<CheckedAsset> decodeElement(const strictjson::JSONValue& element) {
  if (element.type != Type::kObject || element.members.size() != 2) return std::nullopt;
  std::optional<std::string> key;
  std::optional<int64_t> size;
  for (const strictjson::JSONMember& member : element.members) {
    bool ok = false;
    if (member.name == "key") {
      ok = strictjson::DecodeString(member.value, &key);
    } else if (member.name == "size") {
      ok = strictjson::DecodeInt64(member.value, &size);
    }
    if (!ok) return std::nullopt;
  }
  // Two members, neither repeated (the reader refuses that): both are here.
  if (*size < 0 || !asset::ParseKey(*key)) return std::nullopt;
  return CheckedAsset{std::move(*key), *size};
}

}  // namespace

std::expected<std::vector<CheckedAsset>, AssetCheckError> decodeAssetCheck(std::string_view body, int64_t max_assets) {
  // The object, the array, and three values per asset: a longer document is
  // beyond the bound (or no check at all), and its tree would cost a hundred
  // times its size to build.
  strictjson::StrictJSONOptions options;
  if (max_assets > 0 && max_assets < (int64_t{1} << 58)) options.max_values = 2 + 3 * static_cast<size_t>(max_assets);
  auto doc = strictjson::ReadStrictJSON(body, options);
  if (!doc) {
    if (Is(doc.error(), strictjson::ErrTooManyJSONValues)) return std::unexpected(AssetCheckError::kTooLarge);
    return std::unexpected(AssetCheckError::kInvalid);
  }
  if (doc->type != Type::kObject || doc->members.size() != 1 || doc->members[0].name != "assets" ||
      doc->members[0].value.type != Type::kArray)
    return std::unexpected(AssetCheckError::kInvalid);
  const std::vector<strictjson::JSONValue>& elements = doc->members[0].value.elements;
  if (max_assets > 0 && static_cast<uint64_t>(elements.size()) > static_cast<uint64_t>(max_assets))
    return std::unexpected(AssetCheckError::kTooLarge);

  std::vector<CheckedAsset> assets;
  assets.reserve(elements.size());
  for (const strictjson::JSONValue& element : elements) {
    std::optional<CheckedAsset> checked = decodeElement(element);
    if (!checked || (!assets.empty() && !(checked->Key > assets.back().Key)))
      return std::unexpected(AssetCheckError::kInvalid);
    assets.push_back(std::move(*checked));
  }
  return assets;
}

}  // namespace vira::api::internal
