// Token secrets at rest: encrypted under a key kept outside the database.
//
// The tokens table must let Reveal show an active token's secret again, so it
// cannot keep only a hash; but a copy of the database file (a backup, a file
// attached to a bug report) must not hand out working credentials. Each secret
// is therefore stored sealed with AES-256-GCM under a random key in a private
// file beside the database, with the token's ID as associated data so a
// sealed secret moved to another row does not open.
#pragma once

#include <string>
#include <string_view>

#include "base/aead.h"
#include "base/error.h"

namespace vira::token::internal {

// The key file's name, in the database file's directory.
inline constexpr std::string_view kSecretKeyFileName = "vira.key";

// Reads the 32-byte key at path; a symbolic link is refused. Errors: "read
// token secret key: %w" (IsNotExist when the file is missing), "token secret
// key %s is damaged".
Result<AeadKey> loadSecretKey(const std::string& path);

// As loadSecretKey, but first creates the key when there is none. Creation is
// complete-or-absent and exclusive: when several processes race, one key wins
// and all of them use it. Errors: those of loadSecretKey, "create token secret
// key: %w".
Result<AeadKey> loadOrCreateSecretKey(const std::string& path);

// The text stored in token_plaintext: "v1:" + base64url(sealed bytes).
Result<std::string> sealSecret(const AeadKey& key, std::string_view id, std::string_view secret);

// Whether stored is in the form sealSecret writes.
bool isSealed(std::string_view stored);

// Reverses sealSecret. Error: "token %s has an unreadable secret: %w".
Result<std::string> openSecret(const AeadKey& key, std::string_view id, std::string_view stored);

}  // namespace vira::token::internal
