// The garbage-collection request body: {"dryRun": <boolean>}, at most 4,096
// bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "base/io.h"

namespace vira::api::internal {

inline constexpr int64_t kGCRequestBytes = 4096;

struct GCRequest {
  std::optional<bool> DryRun{};  // absent (or null) tells "not given" from false
};

enum class GCRequestError {
  kTooLarge,  // the limit was reached before the first value was complete
  kInvalid,   // anything else wrong with the body
};

// Reads body (up to the limit) and decodes it. Members other than "dryRun"
// (exact spelling) are refused; only white space may follow the object.
std::expected<GCRequest, GCRequestError> decodeGCRequest(Reader& body);

}  // namespace vira::api::internal
