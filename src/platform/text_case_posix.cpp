#include "platform/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace vira::platform {

char32_t LowerCodePoint(char32_t cp) {
  // C.UTF-8 whatever the process's locale: the answer must not change with
  // the environment vira was started in.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (!utf8) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace vira::platform
