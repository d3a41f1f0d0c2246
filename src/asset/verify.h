// Checking that the store holds an asset as a release manifest describes it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vira::asset {

// Whether the store under root holds `key` as a regular file of `size` bytes
// whose SHA-256 is `sha256`. Returns "" when it does, else the reason a
// publish reports for the asset: "missing", "not_regular" (also for a key
// that is not in its written form), "size_mismatch" or "hash_mismatch" (also
// for a file that cannot be read). The only error is the context's, when it
// ends while the file is hashed.
Result<std::string_view> VerifyStored(const Context& ctx, std::string_view root, std::string_view key, int64_t size,
                                      std::string_view sha256);

}  // namespace vira::asset
