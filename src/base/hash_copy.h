// The one cancellable hashing copy: read a stream in blocks, hash every byte
// and optionally write it on, holding nothing but the block buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vira {

// The block of every long copy; the context is asked before every block.
inline constexpr size_t kCopyBlockBytes = 32768;

struct Hashed {
  std::string hash;  // lowercase hexadecimal SHA-256
  int64_t size = 0;
};

// Copies source to its end into sink (when not null) and into SHA-256 in one
// pass. A read or write failure, or the context's error noticed before a
// read, is returned as it is.
Result<Hashed> HashCopy(const Context& ctx, Reader& source, Writer* sink);

}  // namespace vira
