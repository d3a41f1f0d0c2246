// Asset names as requests carry them: the api's path split, then
// asset::ParseRequestKey, and asset::ParseKey on stored keys. Whatever one
// accepts, the others must accept the same way, and the extension test must
// agree with the media-type table.
#include <string>

#include "api/internal/paths.h"
#include "asset/key.h"
#include "fuzz_util.h"

using namespace vira;

namespace {

// The trailing slash belongs to the prefix, so whatever is appended to it becomes the whole asset
// name.
constexpr std::string_view kPrefix = "/api/v1/assets/";

// False for empty text, so the table comparison at the end of the target is skipped for an empty
// extension.
bool lowerAlnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Takes the pair through ParseRequestKey, then feeds the resulting Key to ParseKey and wants all
// three fields back unchanged. A refusal is fine, but only with ErrInvalidAssetKey.
void checkRequestKey(std::string_view hash, std::string_view extension) {
  auto parsed = asset::ParseRequestKey(hash, extension);
  if (!parsed) {
    FUZZ_CHECK(Is(parsed.error(), asset::ErrInvalidAssetKey));
    return;
  }
  FUZZ_CHECK(parsed->Hash == hash);
  FUZZ_CHECK(asset::IsAllowedExtension(parsed->Extension));
  FUZZ_CHECK(asset::ContentTypeForExtension(extension).has_value());
  auto stored = asset::ParseKey(parsed->Key);
  FUZZ_CHECK(stored.has_value());
  FUZZ_CHECK(stored->Key == parsed->Key && stored->Hash == parsed->Hash && stored->Extension == parsed->Extension);
}

void checkPath(std::string_view path) {
  auto name = api::internal::splitAssetPath(path);
  if (!name) return;
  FUZZ_CHECK(!name->hash.empty() && !name->extension.empty());
  // With no dot in the extension, the split can only be at the last dot: "a.b.c" has to give "a.b"
  // and "c".
  FUZZ_CHECK(name->extension.find('.') == std::string::npos);
  FUZZ_CHECK(std::string(kPrefix).append(name->hash).append(".").append(name->extension) == path);
  checkRequestKey(name->hash, name->extension);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  checkPath(text);
  // Arbitrary input seldom starts with the prefix, so it is also tried as a bare name: "ab.css" is
  // checked as "/api/v1/assets/ab.css".
  checkPath(std::string(kPrefix) + std::string(text));

  if (auto key = asset::ParseKey(text)) {
    FUZZ_CHECK(key->Key == text);
    auto again = asset::ParseRequestKey(key->Hash, key->Extension);
    FUZZ_CHECK(again && again->Key == key->Key);
  } else {
    FUZZ_CHECK(Is(key.error(), asset::ErrInvalidAssetKey));
  }

  // Other spellings, such as "CSS" or "a.b", are left out: the two functions are not required to
  // agree on them.
  if (lowerAlnum(text)) FUZZ_CHECK(asset::ContentTypeForExtension(text).has_value() == asset::IsAllowedExtension(text));
  return 0;
}
