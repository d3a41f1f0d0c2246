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
#include "base/hash_copy.h"
#include "base/io.h"

namespace vira::release {

struct SpooledPart {
  std::string sha256;  // 64 lowercase hex digits
  int64_t size = 0;
};

// Writes `part` to a new file at `path` (created exclusively, mode 0600),
// hashing it on the way, then flushes it to stable storage. Errors: "create
// release archive spool: %w"; a read failure unchanged (a LimitError, a broken
// body, a cancellation); "write release archive: %w"; "sync release archive: %w"; "close release archive:
// %w". On every failure the file it created is removed again.
Result<SpooledPart> spoolPart(const Context& ctx, Reader& part, const std::string& path);

}  // namespace vira::release
