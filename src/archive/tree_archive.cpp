/*
 * Lists a directory tree and writes the listing out as a tar, optionally through gzip. ListTree
 * fixes the paths, sizes and order; WriteTreeTar then opens each file again by path, so one that
 * has vanished or changed size in between fails the writing. WriteTreeTarGzip puts a GzipWriter
 * between the tar and the sink.
 */
#include "archive/tree_archive.h"

#include <algorithm>

#include "archive/gzip_writer.h"
#include "archive/tar_writer.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::archive {

namespace {

std::string join(const std::string& root, const std::string& rel) { return rel.empty() ? root : root + "/" + rel; }

}  // namespace

Result<std::vector<TreeEntry>> ListTree(const std::string& root, const LeaveOutFunc& leave_out) {
  std::vector<TreeEntry> entries;
  std::vector<std::string> pending{""};  // directories still to read, relative
  // Directories wait on a stack instead of recursing, so nesting depth does not use up the call
  // stack.
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    VIRA_TRY(std::vector<std::string> names, platform::ListDir(join(root, dir)));
    for (const std::string& name : names) {
      std::string rel = dir.empty() ? name : dir + "/" + name;
      std::string full = join(root, rel);
      VIRA_TRY(platform::FileInfo info, platform::LstatInfo(full));
      // Asked before the type is judged, so a symbolic link that is left out does not fail the
      // listing.
      if (leave_out && leave_out(rel, info.type == platform::FileType::kDirectory)) continue;
      switch (info.type) {
        case platform::FileType::kDirectory:
          entries.push_back({rel, true, 0});
          pending.push_back(rel);
          break;
        case platform::FileType::kRegular: entries.push_back({rel, false, info.size}); break;
        case platform::FileType::kSymlink: return Failf("{}: symbolic link not allowed", full);
        case platform::FileType::kOther: return Failf("{}: not a regular file or directory", full);
      }
    }
  }
  // A directory comes before its contents because "a" is a prefix of "a/b", though "a-b" sorts
  // between them, as '-' is below '/'.
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.Path < b.Path; });
  return entries;
}

Result<void> WriteTreeTar(const Context& ctx, const std::string& root, const std::vector<TreeEntry>& entries,
                          Writer& out, const BeforeFileFunc& before_file) {
  TarWriter tar(out);
  for (const TreeEntry& entry : entries) {
    VIRA_CHECK(ctx.Check());
    if (entry.Directory) {
      VIRA_CHECK(tar.AddDirectory(entry.Path));
      continue;
    }
    if (before_file) VIRA_CHECK(before_file(entry));
    // Opened component by component without following links: the listing
    // refused links, and a directory swapped for one since must not lead
    // the archive out of the site.
    auto fd = platform::OpenReadBeneath(root, entry.Path);
    if (!fd) return Failf("tar: {}: changed while archived: {}", entry.Path, fd.error());
    platform::FdReader reader(fd->get());
    VIRA_CHECK(tar.AddFile(ctx, entry.Path, entry.Size, reader));
  }
  return tar.Close();
}

Result<void> WriteTreeTarGzip(const Context& ctx, const std::string& root, const std::vector<TreeEntry>& entries,
                              Writer& out) {
  GzipWriter gzip(out);
  // On failure this returns before Close, so the gzip member stays without its trailer and does
  // not read as complete.
  VIRA_CHECK(WriteTreeTar(ctx, root, entries, gzip));
  return gzip.Close();
}

}  // namespace vira::archive
