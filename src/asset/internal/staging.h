// Receiving an upload body into a temporary file beside its target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/platform.h"

namespace vira::asset::internal {

// The messages of one caller (Put or Repair), each a "%w" format prefix.
struct StageMessages {
  std::string_view create;  // creating the temporary file
  std::string_view read;    // receiving the body
  std::string_view sync;
  std::string_view mode;
  std::string_view close;
};

// A received, flushed, closed temporary file. Its name is removed when the
// object goes away unless Committed() was called after it was renamed.
class StagedFile {
 public:
  StagedFile(std::string path, int64_t size) : path_(std::move(path)), size_(size) {}
  StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)), size_(other.size_) { other.path_.clear(); }
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  // The name now belongs to the target; nothing is left to remove.
  void Committed() { path_.clear(); }

 private:
  std::string path_;
  int64_t size_;
};

// Creates dir/<prefix><random> (mode 0600) for stageBody.
Result<platform::TempFile> createStageFile(const std::string& dir, const std::string& prefix,
                                           const StageMessages& messages);

// Copies body into the new temporary file `temp` through the size cap
// max_bytes + 1 and the cancellation check while hashing, then checks the
// count (ErrAssetTooLarge), the context (its error) and the digest against
// hash (ErrAssetHashMismatch), flushes it, makes it mode 0644 and closes it.
// On any failure the temporary file is closed and removed.
Result<StagedFile> stageBody(const Context& ctx, platform::TempFile temp, Reader& body, int64_t max_bytes,
                             std::string_view hash, const StageMessages& messages);

}  // namespace vira::asset::internal
