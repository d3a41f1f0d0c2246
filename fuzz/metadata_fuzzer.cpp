// release::ParseMetadata on arbitrary bytes: the first part of every upload.
#include "fuzz_util.h"
#include "release/documents.h"

using namespace vira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = release::ParseMetadata(fuzz::AsText(data, size));
  if (!meta) {
    // The HTTP layer answers 400 only for this kind.
    FUZZ_CHECK(As<release::ValidationError>(meta.error()) != nullptr);
    return 0;
  }
  FUZZ_CHECK(meta->SchemaVersion == 1);
  FUZZ_CHECK(!meta->ThemeCommits.empty());
  FUZZ_CHECK(meta->Dirty == !meta->DirtySources.empty());
  FUZZ_CHECK(meta->BuildDurationMS >= 0 && meta->ManifestSize >= 0 && meta->ArchiveSize >= 0);
  return 0;
}
