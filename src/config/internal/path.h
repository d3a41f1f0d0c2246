// Lexical path helpers (POSIX), the counterparts of Go's filepath.Clean & co.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vira::config {

// Lexically cleaned: duplicate separators removed, "." and ".." resolved as
// text; "" becomes ".". No file-system access.
std::string CleanPath(std::string_view path);

bool IsAbsPath(std::string_view path);

// The cleaned path's directory part ("/" for "/a", "." for "a").
std::string DirPath(std::string_view path);

// a + "/" + b, cleaned.
std::string JoinPath(std::string_view a, std::string_view b);

// path made absolute against the current directory, cleaned.
Result<std::string> AbsPath(std::string_view path);

// Trims ASCII white space (blank, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace vira::config
