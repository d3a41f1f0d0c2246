// Asset keys: the one written form of a content-addressed asset's name, and
// the media type that belongs to each accepted extension.
//
// A key is "<P>/<H>.<E>": H the 64-digit lowercase hexadecimal SHA-256 of the
// content, P its first two digits (the shard directory), E one of the fifteen
// accepted extensions in lower case. Every key these functions return is in
// that form. All of them are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vira::asset {

// "invalid asset key"; every failure below wraps it.
extern const Error ErrInvalidAssetKey;

struct ParsedKey {
  std::string Hash;       // 64 lowercase hexadecimal digits
  std::string Extension;  // lowercase, without the dot
  std::string Key;        // "<first two digits of Hash>/<Hash>.<Extension>"
};

// Builds the key from a hash and an extension as a request names them. The
// extension loses one leading "." and is lowered; the hash is taken as it is
// (upper-case digits are refused). Errors, each wrapping ErrInvalidAssetKey:
// "%w: hash must be 64 lowercase hexadecimal characters",
// "%w: extension must be alphanumeric", "%w: extension %q is not allowed".
Result<ParsedKey> ParseRequestKey(std::string_view hash, std::string_view extension);

// Accepts only a key already in its written form and returns its parts (Key is
// the input). Errors, each wrapping ErrInvalidAssetKey:
// "%w: expected <hash-prefix>/<hash>.<extension>", "%w: key is not normalized".
Result<ParsedKey> ParseKey(std::string_view key);

// True for an accepted extension exactly as a key writes it: lower case,
// without the dot.
bool IsAllowedExtension(std::string_view extension);

// The media type of an accepted extension, written as for ParseRequestKey.
// Error: "%w: extension %q is not allowed" (wrapping ErrInvalidAssetKey).
Result<std::string> ContentTypeForExtension(std::string_view extension);

}  // namespace vira::asset
