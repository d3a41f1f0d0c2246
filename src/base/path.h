// Lexical path arithmetic on POSIX paths; nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace vira {

// Repeated separators removed, "." elements dropped, ".." elements resolved
// against the element before them (".." at the root is the root; a relative
// path keeps its leading ".."); no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

bool IsAbsPath(std::string_view path);

// All but the last element, cleaned: "/a/b" -> "/a", "/a/b/" -> "/a/b",
// "/a" -> "/", "a" -> ".".
std::string DirPath(std::string_view path);

// The last element after trailing separators are dropped: "/a/b/" -> "b",
// "/" -> "/", "" -> ".".
std::string BasePath(std::string_view path);

// dir + "/" + name, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vira
