/*
 * Steps through a multipart upload, checking a part's name and media type before its content is
 * read, and reads parts into memory under a byte bound, optionally with their SHA-256. A caller
 * asks nextExpectedPart for one part at a time, in the protocol's order, then passes it to a
 * bounded read. Read failures go through LimitOr, so an exceeded size limit replaces the step's
 * own message.
 */
#include "release/upload.h"

#include <algorithm>

#include "base/crypto.h"
#include "mime/media_type.h"
#include "release/errors.h"
#include "release/upload_spool.h"

namespace vira::release {
namespace {

constexpr std::string_view kOrderReason = "parts must be ordered metadata, manifest, archive";

// A limit met anywhere below is the answer to the client, whatever the step.
Error LimitOr(const Error& err, Error otherwise) {
  if (As<LimitError>(err)) return err;
  return otherwise;
}

// Refuses the part after its content has been consumed; a request-size limit
// met while consuming it outranks the refusal.
Error RefusePart(mime::MultipartPart& part, Error refusal) {
  if (auto discarded = part.Discard(); !discarded) return LimitOr(discarded.error(), std::move(refusal));
  return refusal;
}

bool HasName(const mime::MultipartPart& part, std::string_view name) {
  auto header = part.Header("Content-Disposition");
  if (!header) return false;
  auto disposition = mime::ParseContentDisposition(*header);
  return disposition && disposition->type == "form-data" && disposition->params.Get("name") == name;
}

bool HasMediaType(const mime::MultipartPart& part, std::string_view media_type) {
  auto header = part.Header("Content-Type");
  if (!header) return false;
  auto parsed = mime::ParseMediaType(*header);
  return parsed && parsed->Essence() == media_type;
}

}  // namespace

requestLimitReader::requestLimitReader(Reader& body, int64_t request_bytes, Closer closer)
    : reader_(body, request_bytes, NewLimitError("request size")), closer_(std::move(closer)) {}

Result<mime::MultipartPart*> nextExpectedPart(mime::MultipartReader& reader, std::string_view name,
                                              std::string_view media_type) {
  auto next = reader.NextPart();
  if (!next) return Fail(LimitOr(next.error(), NewUploadError(fmt::format("cannot read {} part", name))));
  mime::MultipartPart* part = *next;
  // A successful result holding a null pointer is the end of the body, so this test must come
  // before the part is dereferenced.
  if (!part) return Fail(NewUploadError(fmt::format("missing {} part", name)));
  // The name is tested before the media type, so a misplaced part is reported as an ordering error
  // even when its type is wrong too.
  if (!HasName(*part, name)) return Fail(RefusePart(*part, NewUploadError(std::string(kOrderReason))));
  if (!HasMediaType(*part, media_type)) return Fail(RefusePart(*part, NewMediaTypeError(std::string(name))));
  return part;
}

Result<std::string> readPartBounded(Reader& part, int64_t limit, std::string_view resource) {
  // One byte beyond the limit tells "exactly the limit" from "too much".
  uint64_t want = limit < 0 ? 0 : static_cast<uint64_t>(limit) + 1;
  std::string bytes;
  while (bytes.size() < want) {
    size_t old = bytes.size();
    // Growing by at most one block per read keeps memory in step with the bytes received rather
    // than with the limit.
    size_t step = static_cast<size_t>(std::min<uint64_t>(want - old, kCopyBlockBytes));
    bytes.resize(old + step);
    auto n = part.Read(std::span<char>(bytes.data() + old, step));
    if (!n) return Fail(LimitOr(n.error(), NewUploadError(fmt::format("cannot read {}", resource))));
    // Drops the unfilled tail after a short read. With limit 4, want is 5: reads of 3 and 2 bytes
    // end the loop at size 5, which is refused below, while a 4-byte part ends on a zero read and
    // passes.
    bytes.resize(old + *n);
    if (*n == 0) break;
  }
  // A negative limit skips the loop, and the empty result still exceeds it, so the call fails
  // without reading.
  if (static_cast<int64_t>(bytes.size()) > limit) return Fail(NewLimitError(std::string(resource)));
  return bytes;
}

Result<HashedPart> readHashedPartBounded(Reader& part, int64_t limit, std::string_view resource) {
  VIRA_TRY(std::string bytes, readPartBounded(part, limit, resource));
  // Hashed before the bytes are moved into the result.
  std::string sha256 = Sha256Hex(bytes);
  return HashedPart{std::move(bytes), std::move(sha256)};
}

}  // namespace vira::release
