// The archive part spooled to disk while it is hashed. The copy goes through
// one 32 KiB buffer and tests the context before each block, so a cancelled
// request stops within one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vira::release {

inline constexpr size_t kCopyBlockBytes = 32 * 1024;

// Copies reader to its end into writer and returns the count. Errors: the
// context's (ErrCanceled, ErrDeadlineExceeded); a read failure unchanged;
// "write release archive: %w" for a write failure.
Result<int64_t> copyStream(const Context& ctx, Writer& writer, Reader& reader);

struct SpooledPart {
  std::string sha256;  // 64 lowercase hex digits
  int64_t size = 0;
};

// Writes `part` to a new file at `path` (created exclusively, mode 0600),
// hashing it on the way, then flushes it to stable storage. Errors: "create
// release archive spool: %w"; a copy failure unchanged (a LimitError, a broken
// body, a cancellation); "sync release archive: %w"; "close release archive:
// %w". On every failure the file it created is removed again.
Result<SpooledPart> spoolPart(const Context& ctx, Reader& part, const std::string& path);

}  // namespace vira::release
