// release::ParseManifest on arbitrary bytes, with a small asset limit. Every
// asset it accepts must be one the asset store accepts under the same key:
// publish looks the asset up by that key.
#include "asset/key.h"
#include "fuzz_util.h"
#include "release/documents.h"

using namespace vira;

namespace {
constexpr int64_t kAssetLimit = 8;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = release::ParseManifest(fuzz::AsText(data, size), kAssetLimit);
  if (!manifest) {
    FUZZ_CHECK(As<release::ValidationError>(manifest.error()) != nullptr);
    return 0;
  }
  FUZZ_CHECK(manifest->SchemaVersion == 1);
  FUZZ_CHECK(static_cast<int64_t>(manifest->Assets.size()) <= kAssetLimit);
  for (size_t i = 0; i < manifest->Assets.size(); ++i) {
    const release::Asset& a = manifest->Assets[i];
    FUZZ_CHECK(a.Size >= 0);
    FUZZ_CHECK(i == 0 || manifest->Assets[i - 1].Key < a.Key);
    auto key = asset::ParseKey(a.Key);
    FUZZ_CHECK(key.has_value());
    FUZZ_CHECK(key->Hash == a.SHA256 && key->Extension == a.Extension);
  }
  return 0;
}
