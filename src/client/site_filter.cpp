/*
 * Decides, entry by entry while a site tree is listed, which dot-named paths stay out of a deploy.
 * LeaveOut records the included paths it meets and the paths it drops, so CheckIncluded gives a
 * meaningful answer only once the listing has run.
 */
#include "client/site_filter.h"

#include <algorithm>

#include "base/encoding.h"

namespace vira::client {

namespace {

// LeaveOut compares include paths as plain text, so both ends are trimmed here: "././a/.b//"
// becomes "a/.b".
std::string normalInclude(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// Whether any element of path begins with '.', the top-level .well-known
// not counted.
bool hasDotElement(std::string_view path) {
  if (path == kWellKnownDir) return false;
  // The equality test above guarantees a character at this index. Only the prefix is excused:
  // ".well-known/.git" still counts as a dot path.
  if (path.starts_with(kWellKnownDir) && path[kWellKnownDir.size()] == '/')
    path.remove_prefix(kWellKnownDir.size() + 1);
  for (size_t start = 0; start < path.size();) {
    if (path[start] == '.') return true;
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

DotfileFilter::DotfileFilter(const std::vector<std::string>& include) {
  for (const std::string& path : include) include_.push_back(normalInclude(path));
}

bool DotfileFilter::LeaveOut(const std::string& path, bool directory) {
  if (!hasDotElement(path)) return false;
  if (std::find(include_.begin(), include_.end(), path) != include_.end()) {
    met_.insert(path);
    return false;
  }
  for (const std::string& p : include_) {
    if (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/') return false;
    // For the include "x/.a/b", the directory "x/.a" must stay, or the listing would never reach
    // b.
    if (directory && p.starts_with(path) && p.size() > path.size() && p[path.size()] == '/') return false;
  }
  left_out_.insert(directory ? path + "/" : path);
  return true;
}

Result<void> DotfileFilter::CheckIncluded() const {
  for (const std::string& p : include_) {
    // A path without a dot element is published anyway.
    if (!met_.contains(p) && hasDotElement(p)) return Failf("--include-dotfile {}: not in the site", EscapeControls(p));
  }
  return Ok();
}

}  // namespace vira::client
