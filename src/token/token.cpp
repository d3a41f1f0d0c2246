/*
 * Makes and checks the texts that make up a token: its name, permission, ID and secret. New IDs
 * and secrets are a fixed prefix followed by encoded random bytes, and the two format checks test
 * for the same prefix, length and alphabet, so the constants below bind both sides. These checks
 * look at the text alone: passing one does not mean that such a token exists.
 */
#include "token/token.h"

#include <array>

#include "base/encoding.h"
#include "base/strings.h"
#include "platform/random.h"

namespace vira::token {

const Error ErrInvalidTokenName = Error::Sentinel("invalid token name");
const Error ErrInvalidTokenPermission = Error::Sentinel("invalid token permission");
const Error ErrInvalidTokenSecret = Error::Sentinel("invalid token secret");
const Error ErrTokenNameExists = Error::Sentinel("token name already exists");
const Error ErrFirstTokenNotAdmin = Error::Sentinel("the first token must have admin permission");
const Error ErrTokenNotFound = Error::Sentinel("token not found");
const Error ErrTokenRevoked = Error::Sentinel("token has been revoked");
const Error ErrTokenInvalidOrRevoked = Error::Sentinel("token is invalid or revoked");

namespace {

constexpr std::string_view kIDPrefix = "tok_";
constexpr size_t kIDBytes = 16;
constexpr size_t kSecretBytes = 32;
// At six bits a character, 256 bits need 42.67 characters, hence 43. Changing kSecretBytes means
// changing this too.
constexpr size_t kSecretTextLength = 43;  // unpadded base64 of 32 bytes

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool Base64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

template <class Pred>
bool PrefixedRun(std::string_view text, std::string_view prefix, size_t length, Pred allowed) {
  // length counts only the characters after the prefix. The size must match exactly, so trailing
  // text is refused.
  if (text.size() != prefix.size() + length || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size()))
    if (!allowed(c)) return false;
  return true;
}

}  // namespace

Result<Permission> ParsePermission(std::string_view text) {
  Permission p{std::string(text)};
  if (!p.Valid()) return Failf("{}: must be deploy or admin", ErrInvalidTokenPermission);
  return p;
}

Result<void> ValidateName(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Failf("{}: name is required", ErrInvalidTokenName);
  // Trimming only ever shortens, so a difference in size is enough to show white space at an end.
  if (trimmed.size() != name.size()) return Failf("{}: surrounding whitespace is not allowed", ErrInvalidTokenName);
  // The explicit length 3 is needed because the literal begins with NUL; without it the view would
  // be empty and nothing would be found.
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return Failf("{}: control characters are not allowed", ErrInvalidTokenName);
  return Ok();
}

Result<std::string> GenerateID() {
  std::array<unsigned char, kIDBytes> bytes;
  if (auto r = platform::SecureRandom(bytes); !r) return Failf("generate token ID: {}", r.error());
  return std::string(kIDPrefix) + HexEncode(bytes);
}

Result<std::string> GenerateSecret() {
  std::array<unsigned char, kSecretBytes> bytes;
  if (auto r = platform::SecureRandom(bytes); !r) return Failf("generate token secret: {}", r.error());
  return std::string(kSecretPrefix) + Base64URLEncode(bytes);
}

Digest HashSecret(std::string_view secret) { return Sha256Of(secret); }

bool ValidID(std::string_view text) { return PrefixedRun(text, kIDPrefix, kIDBytes * 2, LowerHex); }

// 43 characters carry 258 bits, two more than the secret has, and those spare bits are not
// checked. A text can therefore pass here that GenerateSecret would never produce.
bool ValidSecretFormat(std::string_view text) { return PrefixedRun(text, kSecretPrefix, kSecretTextLength, Base64URL); }

}  // namespace vira::token
