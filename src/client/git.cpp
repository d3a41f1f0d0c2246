#include "client/git.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/encoding.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/process.h"

namespace vira::client {

namespace {

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool isCommit(std::string_view s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// git with what a repository's own configuration could make it run turned
// off: the work tree being deployed may come from anyone, and reading its
// status must not execute its commands (core.fsmonitor names a program) or
// start a pager, hook or external diff.
std::vector<std::string> gitCommand(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git",
                                "--no-pager",
                                "--no-optional-locks",
                                "-c",
                                "core.fsmonitor=false",
                                "-c",
                                "core.untrackedCache=false",
                                "-c",
                                "core.hooksPath=/dev/null",
                                "-c",
                                "diff.external=",
                                "-c",
                                "status.submoduleSummary=false",
                                "-C",
                                dir};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return argv;
}

// Runs git in dir; its own failure is the first line of what it printed.
Result<std::string> git(const Context& ctx, const std::string& dir, std::string_view what,
                        std::vector<std::string> args) {
  VIRA_TRY(platform::ProcessOutput out, platform::RunProcess(ctx, gitCommand(dir, std::move(args)), ""));
  if (out.ExitCode != 0) {
    std::string_view first_line = out.Stderr;
    first_line = first_line.substr(0, first_line.find('\n'));
    std::string_view message = trimLine(first_line);
    return Failf("git: {}: {}", what, message.empty() ? fmt::format("exit status {}", out.ExitCode) : message);
  }
  return std::move(out.Stdout);
}

// A path as the metadata can carry it: one that is not valid UTF-8, holds a
// control character, begins or ends with white space or begins with a
// quote is written quoted, with escapes (git's own status writes such names
// quoted too), so an odd file name never stops a deploy.
std::string sourceName(std::string path) {
  bool plain = ValidUTF8(path) && TrimSpace(path) == path && !path.starts_with('"') && EscapeControls(path) == path;
  return plain ? path : Quote(path);
}

}  // namespace

Result<std::optional<std::string>> GitWorkTreeRoot(const Context& ctx, const std::string& dir) {
  // git's own answer decides what a work tree is; a missing git is no tree.
  auto top = platform::RunProcess(ctx, gitCommand(dir, {"rev-parse", "--show-toplevel"}), "");
  if (!top) {
    VIRA_CHECK(ctx.Check());
    return std::optional<std::string>();
  }
  if (top->ExitCode != 0) return std::optional<std::string>();
  return std::optional<std::string>(trimLine(top->Stdout));
}

Result<std::optional<bool>> GitIgnores(const Context& ctx, const std::string& path) {
  // check-ignore: 0 ignored, 1 not ignored, anything else no answer (no work tree).
  auto r = platform::RunProcess(ctx, gitCommand(DirPath(path), {"check-ignore", "-q", "--", BasePath(path)}), "");
  if (!r) {
    VIRA_CHECK(ctx.Check());
    return std::optional<bool>();
  }
  if (r->ExitCode == 0) return std::optional<bool>(true);
  if (r->ExitCode == 1) return std::optional<bool>(false);
  return std::optional<bool>();
}

Result<std::optional<GitSource>> ReadGitSource(const Context& ctx, const std::string& dir,
                                               const std::vector<std::string>& exclude) {
  VIRA_TRY(std::optional<std::string> root, GitWorkTreeRoot(ctx, dir));
  if (!root) return std::optional<GitSource>();
  GitSource source;
  source.Root = std::move(*root);

  VIRA_TRY(std::string head, git(ctx, source.Root, "read HEAD", {"rev-parse", "--verify", "HEAD^{commit}"}));
  source.Commit = std::string(trimLine(head));
  if (!isCommit(source.Commit)) return Failf("git: read HEAD: {} is no full commit", Quote(source.Commit));

  // git names the excluded directories' place in the tree itself, so links
  // on the way to them cannot make a prefix miss. A site that is the whole
  // work tree excludes nothing: then it is its own source.
  std::vector<std::string> skip;
  for (const std::string& e : exclude) {
    // Two lines: the directory's work tree, and its place in it ("" at the top).
    auto where = git(ctx, e, "locate excluded directory", {"rev-parse", "--show-toplevel", "--show-prefix"});
    if (!where) continue;
    std::string_view lines = *where;
    size_t newline = lines.find('\n');
    if (newline == std::string_view::npos || trimLine(lines.substr(0, newline)) != source.Root) continue;
    std::string_view prefix = trimLine(lines.substr(newline + 1));
    if (!prefix.empty()) skip.emplace_back(prefix);  // ends with '/'
  }

  VIRA_TRY(std::string status,
           git(ctx, source.Root, "read work tree status", {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
  // Entries are "XY path\0", a rename or copy followed by "\0<old path>".
  for (size_t pos = 0; pos < status.size();) {
    size_t end = status.find('\0', pos);
    if (end == std::string::npos) end = status.size();
    std::string_view entry(status.data() + pos, end - pos);
    pos = end + 1;
    if (entry.size() < 4) continue;
    char x = entry[0];
    std::string path(entry.substr(3));
    if (x == 'R' || x == 'C') {
      size_t old_end = status.find('\0', pos);
      pos = old_end == std::string::npos ? status.size() : old_end + 1;
    }
    bool skipped =
        std::any_of(skip.begin(), skip.end(), [&](const std::string& p) { return (path + "/").starts_with(p); });
    if (!skipped) source.DirtySources.push_back(sourceName(std::move(path)));
  }
  std::sort(source.DirtySources.begin(), source.DirtySources.end());
  source.DirtySources.erase(std::unique(source.DirtySources.begin(), source.DirtySources.end()),
                            source.DirtySources.end());

  VIRA_TRY(std::string submodules, git(ctx, source.Root, "read submodules", {"submodule", "status"}));
  // Lines read "<flag><commit> <path>[ (<describe>)]"; flag '-' is a
  // submodule that is not checked out.
  for (size_t pos = 0; pos < submodules.size();) {
    size_t end = submodules.find('\n', pos);
    if (end == std::string::npos) end = submodules.size();
    std::string_view line(submodules.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() < 43 || line[0] == '-') continue;
    std::string_view commit = line.substr(1, 40);
    std::string_view path = line.substr(42);
    if (size_t paren = path.find(" ("); paren != std::string_view::npos) path = path.substr(0, paren);
    if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (isCommit(commit) && !path.empty()) source.Submodules[std::string(path)] = std::string(commit);
  }
  return std::optional<GitSource>(std::move(source));
}

}  // namespace vira::client
