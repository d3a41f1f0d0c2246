// What the system makes of a file name.
#pragma once

#include <string_view>

namespace vira::platform {

// Whether creating `element` (one path element: no separator, not "." or
// "..") in a directory makes an ordinary entry of exactly that name. POSIX
// takes any such element as it is. Windows does not: it reads device names
// ("nul", "CON", "com1.txt", "lpt3 .log") as its devices in every
// directory, drops trailing dots and spaces (so "a." and "a " land on "a"),
// and gives <>:"|?* and control characters meanings of their own (streams,
// wildcards) or refuses them.
bool IsPlainName(std::string_view element);

}  // namespace vira::platform
