/*
 * Builds and checks asset keys and maps extensions to media types, all from one table of accepted
 * extensions. Request input goes through normalizeExtension and is then judged strictly. ParseKey
 * works the other way round: it checks the shape first, rebuilds the key through ParseRequestKey
 * and demands the identical text, so an asset has a single spelling.
 */
#include "asset/key.h"

#include <array>
#include <utility>

#include "base/encoding.h"
#include "base/utf8.h"
#include "platform/text_case.h"

namespace vira::asset {

const Error ErrInvalidAssetKey = Error::Sentinel("invalid asset key");

namespace {

constexpr size_t kHashDigits = 64;
constexpr size_t kPrefixDigits = 2;

struct MediaEntry {
  std::string_view extension;
  std::string_view media_type;
};

// The table is both the list of accepted extensions and the source of media types. Spellings are
// not merged: jpg and jpeg share a type but give different keys for the same hash.
constexpr std::array<MediaEntry, 15> kMediaTypes = {{
    {"avif", "image/avif"},
    {"webp", "image/webp"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
}};

// Exact match only, so callers normalize first where other spellings are allowed. The pointer is
// into the static table and stays valid; null means not accepted.
const MediaEntry* findExtension(std::string_view extension) {
  for (const auto& entry : kMediaTypes)
    if (entry.extension == extension) return &entry;
  return nullptr;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isLowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

template <class Pred>
bool allOf(std::string_view text, Pred pred) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

// Writes one to four bytes by the size of the code point. For example U+0130 becomes C4 B0: 0x130
// >> 6 is 4, added to C0, and the low six bits, 0x30, are added to 80.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Simple Unicode lower-case mapping of one code point. Two non-ASCII letters
// lower to ASCII ones (so "\u0130CO" names the ico extension); they are
// mapped here so that acceptance never depends on the locale data present.
char32_t lowerCodePoint(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  if (cp == 0x0130) return U'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if (cp == 0x212A) return U'k';  // KELVIN SIGN
  return platform::LowerCodePoint(cp);
}

// Drops one leading "." and lowers the case. Bytes that are not UTF-8 become
// U+FFFD, so the text stays printable in messages.
std::string normalizeExtension(std::string_view extension) {
  // Only one dot goes: "..png" becomes ".png", which ParseRequestKey then refuses as not
  // alphanumeric.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string out;
  out.reserve(extension.size());
  while (!extension.empty()) {
    // Zero marks a malformed sequence. Just one byte is dropped for it, so decoding resumes at the
    // very next byte and the loop always advances.
    size_t len = ValidUTF8SequenceLength(extension);
    if (len == 0) {
      appendUTF8(out, 0xFFFD);
      extension.remove_prefix(1);
      continue;
    }
    appendUTF8(out, lowerCodePoint(DecodeUTF8(extension, len)));
    extension.remove_prefix(len);
  }
  return out;
}

Error notAllowed(std::string_view extension) {
  return Errorf("{}: extension {} is not allowed", ErrInvalidAssetKey, Quote(extension));
}

}  // namespace

Result<ParsedKey> ParseRequestKey(std::string_view hash, std::string_view extension) {
  if (hash.size() != kHashDigits || !allOf(hash, isLowerHex))
    return Failf("{}: hash must be 64 lowercase hexadecimal characters", ErrInvalidAssetKey);
  std::string ext = normalizeExtension(extension);
  // Catches "" and "." as well, since both normalize to nothing.
  if (ext.empty() || !allOf(ext, isLowerAlnum)) return Failf("{}: extension must be alphanumeric", ErrInvalidAssetKey);
  if (!findExtension(ext)) return Fail(notAllowed(ext));
  ParsedKey parsed;
  parsed.Key.reserve(kPrefixDigits + 1 + hash.size() + 1 + ext.size());
  // The shard prefix is cut from the hash itself, so the two cannot disagree. A png key is 2 + 1 +
  // 64 + 1 + 3 = 71 characters long.
  parsed.Key.append(hash.substr(0, kPrefixDigits)).append("/").append(hash).append(".").append(ext);
  parsed.Hash = hash;
  parsed.Extension = std::move(ext);
  return parsed;
}

Result<ParsedKey> ParseKey(std::string_view key) {
  // The dot's index, 2 + 1 + 64 = 67. A key needs at least 69 characters, one of them for the
  // extension; that size test comes first because the indexing after it relies on it.
  constexpr size_t kDot = kPrefixDigits + 1 + kHashDigits;
  bool shaped = key.size() > kDot + 1 && allOf(key.substr(0, kPrefixDigits), isLowerHex) && key[kPrefixDigits] == '/' &&
                allOf(key.substr(kPrefixDigits + 1, kHashDigits), isLowerHex) && key[kDot] == '.' &&
                allOf(key.substr(kDot + 1), isLowerAlnum) &&
                key.substr(0, kPrefixDigits) == key.substr(kPrefixDigits + 1, kPrefixDigits);
  if (!shaped) return Failf("{}: expected <hash-prefix>/<hash>.<extension>", ErrInvalidAssetKey);
  auto parsed = ParseRequestKey(key.substr(kPrefixDigits + 1, kHashDigits), key.substr(kDot + 1));
  // The shape test has already settled hash and case, so what fails here is an extension outside
  // the table: a well-formed key ending in ".exe" is reported as not normalized.
  if (!parsed || parsed->Key != key) return Failf("{}: key is not normalized", ErrInvalidAssetKey);
  return parsed;
}

// No normalization here: "png" is accepted, "PNG" and ".png" are not.
bool IsAllowedExtension(std::string_view extension) { return findExtension(extension) != nullptr; }

Result<std::string> ContentTypeForExtension(std::string_view extension) {
  std::string ext = normalizeExtension(extension);
  // There is no separate alphanumeric test, so an empty or malformed extension gets the "not
  // allowed" error too.
  const MediaEntry* entry = findExtension(ext);
  if (!entry) return Fail(notAllowed(ext));
  return std::string(entry->media_type);
}

}  // namespace vira::asset
