// Which entries of a built site a deploy leaves out: the dot-files and
// dot-directories (.git/, .env.local, .htpasswd, editor and OS droppings),
// which hold what a tool or the build keeps to itself and which the served
// site would show to anyone who asks for them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace vira::client {

// The well-known directory a site may publish at its top (RFC 8615:
// security.txt, ACME challenges) although its name begins with a dot.
inline constexpr std::string_view kWellKnownDir = ".well-known";

class DotfileFilter {
 public:
  // include: paths relative to the site (a trailing '/' and a leading "./"
  // are ignored) published although they are dot-files, each with
  // everything below it.
  explicit DotfileFilter(const std::vector<std::string>& include);

  // For archive::ListTree: true for an entry with a path element beginning
  // with '.', unless it lies in the top-level .well-known/, is or lies below
  // an included path, or is a directory above one. Records what it leaves
  // out; since ListTree reads no directory left out, only the top-most
  // paths are recorded.
  bool LeaveOut(const std::string& path, bool directory);

  // The paths left out, sorted, directories with a trailing '/'.
  std::vector<std::string> LeftOut() const { return {left_out_.begin(), left_out_.end()}; }

  // Fails for an included path the listing never met: "--include-dotfile
  // <path>: not in the site".
  Result<void> CheckIncluded() const;

 private:
  std::vector<std::string> include_;
  std::set<std::string> met_;
  std::set<std::string> left_out_;
};

}  // namespace vira::client
