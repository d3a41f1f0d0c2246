// Decoders for the encodings of encoding.h.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vira {

// Unpadded URL-safe base64 back to bytes. Null for any character outside the
// alphabet, a length no encoding has, or unused trailing bits that are set
// (so every byte string has exactly one accepted text).
std::optional<std::vector<unsigned char>> Base64URLDecode(std::string_view text);

}  // namespace vira
