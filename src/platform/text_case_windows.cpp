#include "platform/text_case.h"

#include <windows.h>

namespace vira::platform {

char32_t LowerCodePoint(char32_t cp) {
  // The invariant locale: the answer must not change with the user's
  // language settings.
  wchar_t in[2];
  int n = 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return cp;
  if (cp < 0x10000) {
    in[n++] = static_cast<wchar_t>(cp);
  } else if (cp <= 0x10FFFF) {
    in[n++] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[n++] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    return cp;
  }
  wchar_t out[2];
  int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0);
  if (got == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((char32_t{out[0]} - 0xD800) << 10) + (char32_t{out[1]} - 0xDC00);
  // A mapping to more than one code point is not a simple one.
  return cp;
}

}  // namespace vira::platform
