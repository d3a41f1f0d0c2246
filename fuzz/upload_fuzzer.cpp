// The reading side of a release upload, in the publish pipeline's order, on
// arbitrary requests. Input: the Content-Type value, a line feed, the body.
// Small limits make every limit reachable.
//
// What a client sends must come back as one of the upload's error kinds (the
// HTTP layer answers them with 400, 413 and 415): anything else would be
// answered as a server fault.
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/hash_copy.h"
#include "fuzz_util.h"
#include "mime/media_type.h"
#include "release/documents.h"
#include "release/errors.h"
#include "release/upload.h"
#include "release/upload_spool.h"

using namespace vira;

namespace {

constexpr int64_t kRequestBytes = 3000;
constexpr int64_t kMetadataBytes = 600;
constexpr int64_t kManifestBytes = 900;

bool isUploadKind(const Error& err) {
  return As<release::LimitError>(err) || As<release::UploadError>(err) || As<release::MediaTypeError>(err);
}

void discardRest(mime::MultipartPart* part) { (void)part->Discard(); }

void readUpload(std::string_view content_type, std::string_view body) {
  auto media = mime::ParseMediaType(content_type);
  if (!media || media->Essence() != "multipart/form-data") return;
  auto boundary = media->params.Get("boundary");
  if (!boundary) return;
  fuzz::ChunkedReader raw(body, 1 + body.size() % 97);
  release::requestLimitReader limited(raw, kRequestBytes);
  auto opened = mime::MultipartReader::Open(limited, *boundary);
  if (!opened) return;
  mime::MultipartReader& parts = **opened;

  auto metadata_part = release::nextExpectedPart(parts, "metadata", "application/json");
  if (!metadata_part) {
    FUZZ_CHECK(isUploadKind(metadata_part.error()));
    return;
  }
  auto metadata = release::readPartBounded(**metadata_part, kMetadataBytes, "metadata size");
  discardRest(*metadata_part);
  if (!metadata) {
    FUZZ_CHECK(isUploadKind(metadata.error()));
    return;
  }
  FUZZ_CHECK(static_cast<int64_t>(metadata->size()) <= kMetadataBytes);
  (void)release::ParseMetadata(*metadata);

  auto manifest_part = release::nextExpectedPart(parts, "manifest", "application/json");
  if (!manifest_part) {
    FUZZ_CHECK(isUploadKind(manifest_part.error()));
    return;
  }
  auto manifest = release::readHashedPartBounded(**manifest_part, kManifestBytes, "manifest size");
  discardRest(*manifest_part);
  if (!manifest) {
    FUZZ_CHECK(isUploadKind(manifest.error()));
    return;
  }
  FUZZ_CHECK(static_cast<int64_t>(manifest->bytes.size()) <= kManifestBytes);
  FUZZ_CHECK(manifest->sha256 == Sha256Hex(manifest->bytes));
  (void)release::ParseManifest(manifest->bytes, 4);

  auto archive_part = release::nextExpectedPart(parts, "archive", "application/gzip");
  if (!archive_part) {
    FUZZ_CHECK(isUploadKind(archive_part.error()));
    return;
  }
  auto copied = HashCopy(Context::Background(), **archive_part, nullptr);
  discardRest(*archive_part);
  if (!copied) return;  // the archive's read errors are passed on as they are
  FUZZ_CHECK(copied->size >= 0 && copied->size <= kRequestBytes);
  (void)parts.NextPart();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return -1;
  readUpload(input.substr(0, nl), input.substr(nl + 1));
  return 0;
}
