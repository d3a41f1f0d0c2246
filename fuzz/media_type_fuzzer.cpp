// mime::ParseMediaType and ParseContentDisposition on arbitrary header
// values. What they accept must survive being written back in canonical form.
#include <string>

#include "fuzz_util.h"
#include "mime/media_type.h"

using namespace vira;

namespace {

// At least one character, all of them accepted by mime::IsTokenChar.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!mime::IsTokenChar(c)) return false;
  return true;
}

// Only ASCII capitals fail, and empty text passes, so the callers pair this with isToken to rule
// out an empty name.
bool isLower(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

// Looks each entry up again by its own name. If a name occurred twice with different values, Get
// could return only one of them and the other entry would fail here.
void checkParams(const mime::HeaderParams& params) {
  for (size_t i = 0; i < params.entries.size(); ++i) {
    const auto& [name, value] = params.entries[i];
    FUZZ_CHECK(isToken(name) && isLower(name));
    auto got = params.Get(name);
    FUZZ_CHECK(got && *got == value);  // names are unique: Get finds this entry
  }
}

// The canonical text: every value quoted, quotes and backslashes escaped.
std::string writeParams(const mime::HeaderParams& params) {
  std::string out;
  for (const auto& [name, value] : params.entries) {
    out += "; " + name + "=\"";
    for (char c : value) {
      // The backslash goes in front of the character it protects: the value a"b is written as
      // "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  if (auto mt = mime::ParseMediaType(text)) {
    FUZZ_CHECK(isToken(mt->type) && isLower(mt->type));
    FUZZ_CHECK(isToken(mt->subtype) && isLower(mt->subtype));
    checkParams(mt->params);
    // Essence() carries no parameters, so they are appended in canonical form and the sum is
    // parsed again.
    auto again = mime::ParseMediaType(mt->Essence() + writeParams(mt->params));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Essence() == mt->Essence() && again->params.entries == mt->params.entries);
  }

  // The same text goes to both parsers independently; either may refuse it without failing the
  // target.
  if (auto cd = mime::ParseContentDisposition(text)) {
    FUZZ_CHECK(isToken(cd->type) && isLower(cd->type));
    checkParams(cd->params);
    auto again = mime::ParseContentDisposition(cd->type + writeParams(cd->params));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->type == cd->type && again->params.entries == cd->params.entries);
  }
  return 0;
}
