#include <string_view>

#include "platform/names.h"

#include "base/strings.h"

namespace vira::platform {
namespace {

// The names Windows keeps for devices. "COM" and "LPT" take a digit 1-9 or
// a superscript one, two or three (UTF-8 here, as paths arrive).
bool isDeviceName(std::string_view stem) {
  for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (EqualFold(stem, device)) return true;
  for (std::string_view port : {"com", "lpt"}) {
    if (stem.size() < 4 || !EqualFold(stem.substr(0, 3), port)) continue;
    std::string_view number = stem.substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    if (number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3") return true;
  }
  return false;
}

}  // namespace

bool IsPlainName(std::string_view element) {
  if (element.empty() || element.back() == '.' || element.back() == ' ') return false;
  for (unsigned char c : element) {
    if (c < 0x20 || std::string_view("<>:\"|?*\\/").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // The device's name is what comes before the first dot, spaces after it
  // ignored: "nul.txt" and "nul .txt" are the device "nul" too.
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return !isDeviceName(stem);
}

}  // namespace vira::platform
