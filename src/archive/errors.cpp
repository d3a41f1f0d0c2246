/*
 * Builds the archive errors as a kind for code to match plus a message for people, both from the
 * same string.
 */
#include "archive/errors.h"

#include <utility>

namespace vira::archive {

Error NewLimitError(std::string resource) {
  // Composed before the string is moved into the kind: arguments of one call have no fixed order,
  // so the move could come first.
  std::string message = "release archive exceeds the configured " + resource + " limit";
  return Error::Kind(LimitError{std::move(resource)}, std::move(message));
}

namespace {

std::string archiveMessage(const std::string& reason) {
  return reason.empty() ? std::string("invalid release archive") : "invalid release archive: " + reason;
}

}  // namespace

Error NewArchiveError(std::string reason) {
  std::string message = archiveMessage(reason);
  return Error::Kind(ArchiveError{std::move(reason)}, std::move(message));
}

Error NewArchiveError(std::string reason, const Error& cause) {
  std::string message = archiveMessage(reason);
  return Error::Kind(ArchiveError{std::move(reason)}, std::move(message), &cause);
}

}  // namespace vira::archive
