// Authenticated encryption (AES-256-GCM) for secrets kept at rest.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vira {

using AeadKey = std::array<unsigned char, 32>;
using AeadNonce = std::array<unsigned char, 12>;

// Encrypts plaintext under key with nonce, which must never be used twice
// with one key: draw it from the secure random source for every call. The
// result is the nonce, the ciphertext and the 16-byte tag, in this order.
// `aad` is authenticated but not stored: Open must be given the same text.
Result<std::string> AeadSeal(const AeadKey& key, const AeadNonce& nonce, std::string_view plaintext,
                             std::string_view aad);

// Reverses AeadSeal. Fails with "message authentication failed" when the
// sealed text, the key or the aad differ from those sealed.
Result<std::string> AeadOpen(const AeadKey& key, std::string_view sealed, std::string_view aad);

}  // namespace vira
