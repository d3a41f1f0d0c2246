/*
 * Each path is treated as a volume prefix and the elements after it. volumeLength finds the split,
 * slashed normalises the prefix and cleanElements the rest, and the public functions put the two
 * together again. On POSIX the prefix is empty, so only the element rules matter.
 */
#include "base/path.h"

#include <vector>

#include "base/strings.h"

namespace vira {

namespace {

// The host's path rules. Windows takes both separators and begins absolute
// paths with a volume: a drive ("C:") or a share ("\\server\share"). Paths
// are cleaned to forward slashes there too, which every Windows call takes.
#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

bool isSeparator(char c) { return c == '/' || (kWindowsPaths && c == '\\'); }

size_t findSeparator(std::string_view path, size_t from) {
  for (size_t i = from; i < path.size(); ++i)
    if (isSeparator(path[i])) return i;
  return std::string_view::npos;
}

size_t rfindSeparator(std::string_view path) {
  // i stays one above the index looked at, because an unsigned counter cannot go below 0 to end
  // the loop.
  for (size_t i = path.size(); i > 0; --i)
    if (isSeparator(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

// The length of the volume name that starts path: "C:" (2), or a share
// "//server/share" up to the separator after the share's name; 0 for none
// and always on POSIX.
size_t volumeLength(std::string_view path) {
  if constexpr (!kWindowsPaths) return 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && path[1] == ':' && letter(path[0])) return 2;
  // The shortest share is five characters, "//a/b".
  if (path.size() < 5 || !isSeparator(path[0]) || !isSeparator(path[1]) || isSeparator(path[2])) return 0;
  size_t server_end = findSeparator(path, 2);
  // A server without a share, "//server" or "//server/", is not a volume.
  if (server_end == std::string_view::npos || server_end + 1 >= path.size() || isSeparator(path[server_end + 1]))
    return 0;
  size_t share_end = findSeparator(path, server_end + 1);
  return share_end == std::string_view::npos ? path.size() : share_end;
}

std::string slashed(std::string_view volume) {
  std::string out(volume);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// CleanPath of what follows the volume.
std::string cleanElements(std::string_view path) {
  const bool rooted = !path.empty() && isSeparator(path.front());
  std::vector<std::string_view> kept;
  size_t leading_parents = 0;  // ".." elements a relative path cannot resolve
  for (size_t start = 0; start <= path.size();) {
    size_t end = findSeparator(path, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // A ".." takes back the last kept element. With none left it is counted on a relative path and
    // dropped at a root: "a/../../b" gives "../b", "/a/../../b" gives "/b".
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
    // A root already ends in a separator, so the first element after it gets no second one.
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const size_t volume = volumeLength(path);
  // A share alone names its root, as "C:/" names a drive's.
  if (volume > 2 && volume == path.size()) return slashed(path);
  return slashed(path.substr(0, volume)) + cleanElements(path.substr(volume));
}

bool IsAbsPath(std::string_view path) {
  const size_t volume = volumeLength(path);
  // On Windows "/x" still depends on the current drive, so it is not absolute; nor is "C:x", where
  // no separator follows the volume.
  if (kWindowsPaths && volume == 0) return false;
  return volume < path.size() && isSeparator(path[volume]);
}

std::string VolumeName(std::string_view path) { return slashed(path.substr(0, volumeLength(path))); }

std::string DirPath(std::string_view path) {
  const size_t volume = volumeLength(path);
  size_t slash = rfindSeparator(path);
  // A separator inside the volume does not split elements. Falling back to volume - 1 makes the
  // length below 0, so "C:x" gives "C:.".
  if (slash == std::string_view::npos || slash < volume) slash = volume == 0 ? std::string_view::npos : volume - 1;
  // The separator itself is passed on, so that "/a" hands over "/" and yields the root instead of
  // ".".
  std::string dir = cleanElements(slash == std::string_view::npos ? "" : path.substr(volume, slash + 1 - volume));
  if (dir == "." && volume > 2) return slashed(path.substr(0, volume));
  return slashed(path.substr(0, volume)) + dir;
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  path.remove_prefix(volumeLength(path));
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && isSeparator(path.front())) return "/";
  // Only a bare volume such as "C:" leaves nothing here, as empty input returned earlier.
  if (path.empty()) return "/";
  size_t slash = rfindSeparator(path);
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // An empty dir adds no separator, which would turn the relative "a" into "/a".
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string ResolvePath(std::string_view base, std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  const size_t volume = volumeLength(path);
  // "/x" against "C:/dir" gives "C:/x". POSIX rooted paths have already returned as absolute.
  if (volume == 0 && !path.empty() && isSeparator(path.front())) return CleanPath(VolumeName(base) + std::string(path));
  if (volume == 0) return JoinPath(base, path);
  const std::string name = VolumeName(path);
  // "c:x" against "C:/dir" gives "C:/dir/x", since drive letters compare without case.
  if (EqualFold(name, VolumeName(base))) return JoinPath(base, path.substr(volume));
  // The added slash roots the result: "D:x" against "C:/dir" gives "D:/x".
  return JoinPath(name + "/", path.substr(volume));
}

}  // namespace vira
