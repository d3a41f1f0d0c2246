// A directory tree as a release archive: the listing that decides what goes
// in, and the gzip tar written from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vira::archive {

struct TreeEntry {
  std::string Path;  // relative to the root, forward slashes, no trailing slash
  bool Directory = false;
  int64_t Size = 0;  // regular files only
};

// Says whether an entry (its path relative to the root, and whether it is a
// directory) stays out of a listing.
using LeaveOutFunc = std::function<bool(const std::string& path, bool directory)>;

// Every directory and regular file below root (root itself left out), sorted
// by the bytes of Path. Links are not followed: a symbolic link, device, FIFO
// or socket anywhere in the tree fails the whole listing with "<full path>:
// symbolic link not allowed" or "<full path>: not a regular file or
// directory". An entry for which leave_out (when given) is true is not
// listed, and a directory left out is not read, so nothing in it can fail
// the listing. The platform's errors ("lstat <path>: ...", "open <path>:
// ...") come back unchanged.
Result<std::vector<TreeEntry>> ListTree(const std::string& root, const LeaveOutFunc& leave_out = {});

// Writes the entries of root, in the given order, as a tar archive
// (TarWriter): the same tree gives the same bytes. Files are opened without
// following a link anywhere below root (platform::OpenReadBeneath). A file
// that is no longer what the listing found fails ("tar: <path>: file changed
// size while archived", "tar: <path>: changed while archived: open <root>/<path>:
// <reason>" for one gone, no longer a regular file, or reached through a
// link); ctx is asked before every block.
// before_file, when given, is called for each file before its header goes
// out, and a failure it returns stops the writing and comes back unchanged:
// a check of what has been written so far.
using BeforeFileFunc = std::function<Result<void>(const TreeEntry& file)>;
Result<void> WriteTreeTar(const Context& ctx, const std::string& root, const std::vector<TreeEntry>& entries,
                          Writer& out, const BeforeFileFunc& before_file = {});

// WriteTreeTar's archive as one gzip member (GzipWriter); the same tree gives
// the same bytes with the same zlib (GzipWriter::Format).
Result<void> WriteTreeTarGzip(const Context& ctx, const std::string& root, const std::vector<TreeEntry>& entries,
                              Writer& out);

}  // namespace vira::archive
