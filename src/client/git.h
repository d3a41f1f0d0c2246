// What Git knows about the site's source: the commit it was built from,
// whether the work tree differed from it, and the commits of its submodules
// (the themes of most static-site layouts).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vira::client {

struct GitSource {
  std::string Root;    // the work tree's top directory
  std::string Commit;  // HEAD, 40 lowercase hex digits
  // Paths (relative to Root) that differ from HEAD or are untracked and not
  // ignored, sorted; paths under an excluded directory are left out. A path
  // that is not valid UTF-8, holds a control character or begins or ends
  // with white space or begins with '"' is given as Quote(path).
  std::vector<std::string> DirtySources;
  // Submodule name (the last component of its path) to the commit checked
  // out there; submodules not checked out are left out.
  std::map<std::string, std::string> Submodules;
};

// The top directory of the Git work tree holding dir; no value when there is
// none or git is not installed. Like every git run here, the repository's
// configuration cannot make it run a program (core.fsmonitor, hooks, pager).
Result<std::optional<std::string>> GitWorkTreeRoot(const Context& ctx, const std::string& dir);

// Whether Git would leave the file at path out of a commit (.gitignore and
// the like): no value when its directory is in no work tree or git is not
// installed.
Result<std::optional<bool>> GitIgnores(const Context& ctx, const std::string& path);

// Reads the work tree holding dir. No value when dir is in no Git work tree
// or git is not installed. exclude: directories (absolute, or relative to
// dir) whose changes are build output, not source: the site itself.
// Errors: "git: <what>: <git's message>".
Result<std::optional<GitSource>> ReadGitSource(const Context& ctx, const std::string& dir,
                                               const std::vector<std::string>& exclude);

}  // namespace vira::client
