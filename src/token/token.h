// Bearer tokens: their records, formats and rules.
//
// A token is named by an ID ("tok_" + 32 lowercase hexadecimal digits) and
// proved by a secret: kSecretPrefix followed by the unpadded URL-safe base64
// of 32 random bytes, 47 characters in all. The store keeps only the secret's
// SHA-256 for lookups, and the secret itself encrypted (see store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace vira::token {

// The product prefix of every secret; it lets people and secret scanners
// recognise a leaked token.
inline constexpr std::string_view kSecretPrefix = "vir_";

// A permission: "deploy" or "admin" are the valid ones, compared exactly.
class Permission {
 public:
  Permission() = default;
  explicit Permission(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool Valid() const { return text_ == "deploy" || text_ == "admin"; }
  bool operator==(const Permission&) const = default;

 private:
  std::string text_;
};

inline const Permission kDeploy{"deploy"};
inline const Permission kAdmin{"admin"};

// What callers see of a token; never its secret.
struct Token {
  std::string ID;
  std::string Name;
  token::Permission Permission;
  SystemTime CreatedAt;                 // UTC, whole seconds
  std::optional<SystemTime> RevokedAt;  // absent while active

  bool IsRevoked() const { return RevokedAt.has_value(); }
  bool operator==(const Token&) const = default;
};

// A new token with its secret, shown this once (or again through Reveal).
struct Created {
  token::Token Token;
  std::string Plaintext;
};

struct Revealed {
  token::Token Token;
  std::string Plaintext;
};

// Sentinels; each stays recognisable by Is through any wrapping.
extern const Error ErrInvalidTokenName;        // "invalid token name"
extern const Error ErrInvalidTokenPermission;  // "invalid token permission"
extern const Error ErrInvalidTokenSecret;      // "invalid token secret"
extern const Error ErrTokenNameExists;         // "token name already exists"
extern const Error ErrFirstTokenNotAdmin;      // "the first token must have admin permission"
extern const Error ErrTokenNotFound;           // "token not found"
extern const Error ErrTokenRevoked;            // "token has been revoked"
extern const Error ErrTokenInvalidOrRevoked;   // "token is invalid or revoked"

// "deploy" or "admin"; anything else is "invalid token permission: must be
// deploy or admin" (ErrInvalidTokenPermission).
Result<Permission> ParsePermission(std::string_view text);

// A name must not be blank, must not begin or end with white space, and must
// not hold NUL, CR or LF. Errors wrap ErrInvalidTokenName: "%w: name is
// required", "%w: surrounding whitespace is not allowed", "%w: control
// characters are not allowed".
Result<void> ValidateName(std::string_view name);

// New random IDs and secrets. Errors: "generate token ID: %w", "generate
// token secret: %w".
Result<std::string> GenerateID();
Result<std::string> GenerateSecret();

// SHA-256 of the whole secret, prefix included.
Digest HashSecret(std::string_view secret);

bool ValidID(std::string_view text);
bool ValidSecretFormat(std::string_view text);

}  // namespace vira::token
