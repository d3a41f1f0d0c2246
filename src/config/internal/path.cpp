#include "config/internal/path.h"

#include <cerrno>
#include <vector>

#include "base/syserror.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace vira::config {

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  VIRA_TRY(std::string dir, platform::CurrentDir());
  return JoinPath(dir, path);
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  // Leading: decode forward.
  while (!text.empty()) {
    size_t n = ValidUTF8SequenceLength(text);
    if (n == 0 || !isSpace(DecodeUTF8(text, n))) break;
    text.remove_prefix(n);
  }
  // Trailing: find the start of the last sequence (at most 4 bytes back).
  while (!text.empty()) {
    bool trimmed = false;
    for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
      std::string_view tail = text.substr(text.size() - n);
      if (ValidUTF8SequenceLength(tail) == n) {
        if (isSpace(DecodeUTF8(tail, n))) {
          text.remove_suffix(n);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

}  // namespace vira::config
