// The two error kinds of release archives and limits. Extraction raises
// them; the release package raises them too (upload reception, publish) and
// names them as its own in release/errors.h. The HTTP layer recognises them
// by kind (As<LimitError>, As<ArchiveError>) through any wrapping.
#pragma once

#include <string>

#include "base/error.h"

namespace vira::archive {

// A configured limit was exceeded. Resource names what, e.g. "unpacked size"
// or "request size".
struct LimitError {
  std::string Resource;
};

// The release archive is unacceptable. Reason is a fixed text, or empty.
struct ArchiveError {
  std::string Reason;
};

// "release archive exceeds the configured <resource> limit"
Error NewLimitError(std::string resource);

// "invalid release archive: <reason>", or "invalid release archive" when
// reason is empty.
Error NewArchiveError(std::string reason);

// The same, keeping what went wrong underneath as the cause (for logs; the
// message stays the fixed one).
Error NewArchiveError(std::string reason, const Error& cause);

}  // namespace vira::archive
