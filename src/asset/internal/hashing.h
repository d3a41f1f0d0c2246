// Hashing a stored file through the one cancellable hashing copy.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/hash_copy.h"

namespace vira::asset::internal {

// Hashes the regular file at path ("asset must be a regular file" for any
// other kind). Open, query and read failures are returned unwrapped.
Result<Hashed> hashFile(const Context& ctx, const std::string& path);

}  // namespace vira::asset::internal
