// The pure text rules of the front door and the router: bearer headers and
// the paths that carry an identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/headers.h"

namespace vira::api::internal {

// The secret of the one Authorization value "Bearer <secret>", exactly so
// spelled and spaced, whose secret has the token-secret form; nothing for
// anything else, two values included.
std::optional<std::string_view> bearerSecret(const http::Headers& headers);

// The release ID of /api/v1/releases/{id}/activate, when the ID is a valid one.
std::optional<std::string> activateReleasePath(std::string_view path);

// The token ID of /api/v1/tokens/{id}/secret, when the ID is a valid one.
std::optional<std::string> secretTokenID(std::string_view path);

// The hash and extension of /api/v1/assets/<hash>.<extension>. Errors: "not
// an asset path", "invalid asset path", "asset extension is required" (for
// the log's benefit only; clients get one fixed message).
struct AssetName {
  std::string_view hash;  // both within the path given
  std::string_view extension;
};
Result<AssetName> splitAssetPath(std::string_view path);

}  // namespace vira::api::internal
