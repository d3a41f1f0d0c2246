// The body of POST /api/v1/assets/check:
//
//   {"assets":[{"key":"<P>/<H>.<E>","size":<bytes>},...]}
//
// what a release manifest says of its assets, less the hash and extension
// the key already holds. Keys are in their written form (asset/key.h) and
// ascending, so each is named once and the answer keeps the asker's order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vira::api::internal {

struct CheckedAsset {
  std::string Key;
  int64_t Size = 0;
};

enum class AssetCheckError {
  kTooLarge,  // more assets than allowed
  kInvalid,   // anything else wrong with the body
};

// Decodes body: exactly the member "assets", each element exactly "key" and
// "size" (a non-negative integer). More than max_assets elements is
// kTooLarge, found before any element is decoded; max_assets of 0 or less
// sets no bound.
std::expected<std::vector<CheckedAsset>, AssetCheckError> decodeAssetCheck(std::string_view body, int64_t max_assets);

}  // namespace vira::api::internal
