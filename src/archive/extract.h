// Unpacking a release archive (gzip-compressed tar) into a new directory.
//
// Nothing in the archive is trusted: only regular files and directories are
// written, every path is cleaned and must stay inside the destination, no
// path may occur twice, entry count, file sizes, unpacked total and
// compression ratio are bounded before any data is written, and the stream
// must end exactly at the tar end marker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vira::archive {

struct ExtractLimits {
  // Data that a skipped entry ("./") carries is inflated to be passed over,
  // so it counts as a file's would against the three byte limits.
  int64_t FileBytes = 0;      // largest regular file
  int64_t UnpackedBytes = 0;  // largest sum of all regular files
  // Largest number of tar entries, skipped ones included, plus the
  // directories made only as parents of other entries.
  int64_t Entries = 0;
  int64_t CompressionRatioThresholdBytes = 0;  // ratio tested only above this unpacked sum
  int64_t MaxCompressionRatio = 0;             // unpacked bytes per compressed byte read

  // Plain errors "<limit> must be positive" (fileBytes, unpackedBytes,
  // entries, compressionRatioThresholdBytes, in that order) and
  // "maxCompressionRatio must be at least 1".
  Result<void> Validate() const;
};

// Extracts the first gzip member of `input` into `dest`, which must be an
// absolute path that does not exist yet and whose parent exists. `dest` is
// created with mode 0700; directories get 0755 and files 0644 whatever the
// umask. Everything written is flushed to stable storage before success is
// returned.
//
// Errors: the limits' validation errors; "archive reader is required";
// "archive destination must be absolute"; "create release staging
// directory: %w"; LimitError ("archive entry count", "single file size",
// "unpacked size", "compression ratio"); ArchiveError (see extract.cpp for
// the reasons); ctx's error when cancelled (tested before every header and
// every 32768-byte block); "write archive file: %w", "close archive file:
// %w", "sync archive files: %w". On failure, whatever was written stays in
// `dest` for the caller to delete. The input is not closed.
Result<void> ExtractTarGzip(const Context& ctx, Reader* input, const std::string& dest, const ExtractLimits& limits);

// The same, reading the archive file at archive_path ("open <path>: ..." when
// it cannot be opened).
Result<void> ExtractTarGzip(const Context& ctx, const std::string& archive_path, const std::string& dest,
                            const ExtractLimits& limits);

// The cleaned relative path (forward slashes) for a tar entry name; empty
// when the entry is to be skipped (".", "./" and the like). ArchiveError
// "contains an empty or invalid path", "contains an absolute or unsafe path"
// (also for an element this host would not create under its own name:
// platform::IsPlainName) or "contains a parent path segment".
Result<std::string> safeArchivePath(std::string_view name);

// root joined with rel (forward slashes), cleaned; ArchiveError "escapes the
// release root" when the result lies outside root.
Result<std::string> containedPath(const std::string& root, std::string_view rel);

}  // namespace vira::archive
