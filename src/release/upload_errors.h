// The two error kinds of the release upload protocol. The HTTP layer
// recognises them by kind (As<UploadError>, As<MediaTypeError>) through any
// wrapping and answers 400 and 415.
#pragma once

#include <string>

#include "base/error.h"

namespace vira::release {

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
