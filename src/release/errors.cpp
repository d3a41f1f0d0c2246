/*
 * Pairs a typed error value with its message; the upload text is composed first, because the
 * reason is then moved into the value.
 */
#include "release/errors.h"

#include <utility>

namespace vira::release {

Error NewUploadError(std::string reason) {
  std::string message = reason.empty() ? std::string("invalid release upload") : "invalid release upload: " + reason;
  return Error::Kind(UploadError{std::move(reason)}, std::move(message));
}

Error NewMediaTypeError(std::string part) {
  return Error::Kind(MediaTypeError{std::move(part)}, "release part has an unsupported media type");
}

}  // namespace vira::release
