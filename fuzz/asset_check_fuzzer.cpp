// api::internal::decodeAssetCheck on arbitrary bytes, with a small asset
// limit. Every asset it accepts must be one the store looks up by that key,
// named once, in ascending order, of a size a file can have.
#include "api/internal/asset_check.h"
#include "asset/key.h"
#include "fuzz_util.h"

using namespace vira;

namespace {
constexpr int64_t kAssetLimit = 8;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto assets = api::internal::decodeAssetCheck(fuzz::AsText(data, size), kAssetLimit);
  if (!assets) return 0;
  FUZZ_CHECK(static_cast<int64_t>(assets->size()) <= kAssetLimit);
  for (size_t i = 0; i < assets->size(); ++i) {
    const api::internal::CheckedAsset& a = (*assets)[i];
    FUZZ_CHECK(a.Size >= 0);
    FUZZ_CHECK(i == 0 || (*assets)[i - 1].Key < a.Key);
    auto key = asset::ParseKey(a.Key);
    FUZZ_CHECK(key.has_value() && key->Key == a.Key);
  }
  return 0;
}
