// Reading one release upload: the request-size limit on the body and the
// three parts in their order, the JSON ones bounded in memory. The publish
// pipeline calls these in sequence; upload_spool.h streams the archive.
//
// Errors: a LimitError (extract_errors.h) from the body or a bound, passed on
// unchanged however deep it was met; UploadError and MediaTypeError
// (upload_errors.h) with the fixed reasons named below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/limit_reader.h"
#include "mime/multipart.h"

namespace vira::release {

// The request body as the upload reads it: at most request_bytes bytes pass,
// and reading the first byte beyond them fails with the LimitError
// "request size". `body` is borrowed.
class requestLimitReader final : public Reader {
 public:
  using Closer = std::function<Result<void>()>;

  // `closer` closes the wrapped body; it may be empty.
  requestLimitReader(Reader& body, int64_t request_bytes, Closer closer = nullptr);

  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }

  // The wrapped body's close result; success when there is no closer.
  Result<void> Close() { return closer_ ? closer_() : Ok(); }

  // Bytes still allowed; negative once the limit was passed.
  int64_t left() const { return reader_.left(); }

 private:
  LimitReader reader_;
  Closer closer_;
};

// The next part, which must be named `name` in a form-data Content-Disposition
// and have the media type `media_type` (lower case, e.g. "application/json";
// parameters and letter case of the part's Content-Type do not matter).
// Errors: UploadError "missing <name> part" at the clean end of the body;
// "cannot read <name> part" when the body breaks (a LimitError instead when
// that is the cause); "parts must be ordered metadata, manifest, archive" for
// another name or an unparsable disposition; MediaTypeError{name} for another
// or unparsable or missing type. On the last two the part is read to its end
// first, so the client's upload is consumed before it is refused.
Result<mime::MultipartPart*> nextExpectedPart(mime::MultipartReader& reader, std::string_view name,
                                              std::string_view media_type);

// Reads `part` to its end, but never more than limit + 1 bytes, and returns
// the bytes. Errors: LimitError{resource} when there are more than `limit`;
// a LimitError of the body unchanged; UploadError "cannot read <resource>"
// for any other read failure. The caller discards what is left of the part.
Result<std::string> readPartBounded(Reader& part, int64_t limit, std::string_view resource);

struct HashedPart {
  std::string bytes;
  std::string sha256;  // 64 lowercase hex digits
};

// readPartBounded, and the SHA-256 of the bytes.
Result<HashedPart> readHashedPartBounded(Reader& part, int64_t limit, std::string_view resource);

}  // namespace vira::release
