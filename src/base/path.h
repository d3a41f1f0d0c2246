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

// The volume that begins path, with forward slashes: "C:" or
// "//server/share" on Windows; "" when there is none, and always on POSIX.
std::string VolumeName(std::string_view path);

// All but the last element, cleaned: "/a/b" -> "/a", "/a/b/" -> "/a/b",
// "/a" -> "/", "a" -> ".".
std::string DirPath(std::string_view path);

// The last element after trailing separators are dropped: "/a/b/" -> "b",
// "/" -> "/", "" -> ".".
std::string BasePath(std::string_view path);

// dir + "/" + name, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// path made absolute against the absolute directory base, cleaned. Windows'
// half-absolute forms follow its own rules: "\\x" hangs from base's volume,
// and "D:x" from drive D's current directory, which is base for base's own
// drive and, as a process can know no other, the root for another.
std::string ResolvePath(std::string_view base, std::string_view path);

}  // namespace vira
