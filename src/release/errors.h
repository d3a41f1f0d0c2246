// The error kinds of publishing a release. The HTTP layer recognises them by
// kind through any wrapping: LimitError 413, ArchiveError 422 (both defined
// by the archive package, which raises them first), UploadError 400 and
// MediaTypeError 415.
#pragma once

#include <string>

#include "archive/errors.h"
#include "base/error.h"

namespace vira::release {

using archive::ArchiveError;
using archive::LimitError;
using archive::NewArchiveError;
using archive::NewLimitError;

// The upload request breaks the protocol. Reason is a fixed text, or empty.
struct UploadError {
  std::string Reason;
};

// The request, or one of its parts, has the wrong media type. Part is the
// part's name, or "request" for the request itself.
struct MediaTypeError {
  std::string Part;
};

// "invalid release upload: <reason>", or "invalid release upload" when reason
// is empty.
Error NewUploadError(std::string reason);

// "release part has an unsupported media type", whatever the part.
Error NewMediaTypeError(std::string part);

}  // namespace vira::release
