/*
 * Builds limit and archive errors as a typed value plus a message; the message is composed first,
 * because the argument is then moved into the value.
 */
#include "release/extract_errors.h"

#include <utility>

namespace vira::release {

Error NewLimitError(std::string resource) {
  std::string message = "release archive exceeds the configured " + resource + " limit";
  return Error::Kind(LimitError{std::move(resource)}, std::move(message));
}

Error NewArchiveError(std::string reason) {
  std::string message =
      reason.empty() ? std::string("invalid release archive") : "invalid release archive: " + reason;
  return Error::Kind(ArchiveError{std::move(reason)}, std::move(message));
}

}  // namespace vira::release
