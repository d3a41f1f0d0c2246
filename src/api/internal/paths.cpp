/*
 * Picks secrets and identifiers out of header and path text by exact, case-sensitive matching,
 * without any decoding. Each function checks the fixed parts first and then the piece between
 * them, and gives nothing or an error at the first mismatch.
 */
#include "api/internal/paths.h"

#include "release/record.h"
#include "token/token.h"

namespace vira::api::internal {

// The result is a view, not a copy, so it must not outlive the header text it points into.
std::optional<std::string_view> bearerSecret(const http::Headers& headers) {
  constexpr std::string_view kScheme = "Bearer ";
  if (headers.Count("Authorization") != 1) return std::nullopt;
  std::string_view value = headers.First("Authorization");
  if (!value.starts_with(kScheme)) return std::nullopt;
  std::string_view secret = value.substr(kScheme.size());
  if (!token::ValidSecretFormat(secret)) return std::nullopt;
  return secret;
}

std::optional<std::string> activateReleasePath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/releases/";
  constexpr std::string_view kSuffix = "/activate";
  // The prefix and suffix must not overlap ("/api/v1/releases/activate").
  if (path.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  // What is left between the two: 17 characters of prefix and 9 of suffix, so a path of 30 leaves
  // an ID of 4.
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  if (id.find('/') != std::string_view::npos || !release::ValidID(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> secretTokenID(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/tokens/";
  constexpr std::string_view kSuffix = "/secret";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  // Comparing everything from the first slash on also refuses longer paths, such as <id>/secret/x.
  if (slash == std::string_view::npos || rest.substr(slash) != kSuffix) return std::nullopt;
  std::string_view id = rest.substr(0, slash);
  if (!token::ValidID(id)) return std::nullopt;
  return std::string(id);
}

Result<AssetName> splitAssetPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/assets/";
  if (!path.starts_with(kPrefix)) return Fail(Error("not an asset path"));
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return Fail(Error("invalid asset path"));
  // The last dot splits the name: "ab.tar.gz" gives hash "ab.tar" and extension "gz". A dot at
  // either end would leave one part empty and is refused.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1)
    return Fail(Error("asset extension is required"));
  return AssetName{name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace vira::api::internal
