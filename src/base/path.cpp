#include "base/path.h"

#include <vector>

namespace vira {

std::string CleanPath(std::string_view path) {
  const bool rooted = IsAbsPath(path);
  std::vector<std::string_view> kept;
  size_t leading_parents = 0;  // ".." elements a relative path cannot resolve
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty()) {
      kept.pop_back();
    } else if (!rooted) {
      ++leading_parents;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < leading_parents; ++i) out += i == 0 ? ".." : "/..";
  for (std::string_view element : kept) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  return out.empty() ? "." : out;
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace vira
