/*
 * Receives a body into a private temporary file, verifies it and hands it on as a StagedFile.
 * Until the checks, flush, mode change and close have all succeeded, a scope guard owns the
 * temporary name; afterwards the StagedFile does, until its owner renames it and calls
 * Committed().
 */
#include "asset/internal/staging.h"

#include <cerrno>

#include "asset/internal/hashing.h"
#include "asset/store.h"
#include "base/bounded_readers.h"
#include "base/scope_exit.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::asset::internal {

namespace {

constexpr mode_t kAssetMode = 0644;

// Writes name the temporary file in their failures.
class TempWriter final : public Writer {
 public:
  TempWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<void> Write(std::string_view data) override {
    auto written = platform::FdWriter(fd_).Write(data);
    if (!written) return Fail(PathError("write", path_, As<SysError>(written.error())->code));
    return Ok();
  }

 private:
  int fd_;
  const std::string& path_;
};

}  // namespace

StagedFile::~StagedFile() {
  // The path is empty after Committed() or a move, so one object at most removes the name.
  if (!path_.empty()) (void)platform::RemoveFile(path_);
}

Result<platform::TempFile> createStageFile(const std::string& dir, const std::string& prefix,
                                           const StageMessages& messages) {
  auto temp = platform::CreateTempFile(dir, prefix, 0600);
  if (!temp) return Failf("{}: {}", messages.create, temp.error());
  return temp;
}

Result<StagedFile> stageBody(const Context& ctx, platform::TempFile temp, Reader& body, int64_t max_bytes,
                             std::string_view hash, const StageMessages& messages) {
  // Closed before its name is removed, on every way out.
  platform::UniqueFd fd = std::move(temp.fd);
  ScopeExit remove = [&] {
    fd.Reset();
    (void)platform::RemoveFile(temp.path);
  };

  // The extra byte tells a full body from an oversized one: with a limit of 10 the cap is 11, so
  // 10 bytes pass and a longer body is caught at 11.
  CappedReader capped(body, static_cast<uint64_t>(max_bytes) + 1);
  TempWriter sink(fd.get(), temp.path);
  auto received = HashCopy(ctx, capped, &sink);
  if (!received) return Failf("{}: {}", messages.read, received.error());
  // Size comes before the digest: an oversized body was cut at the cap, and its hash would report
  // the wrong error.
  if (received->size > max_bytes) return Fail(ErrAssetTooLarge);
  VIRA_CHECK(ctx.Check());
  if (received->hash != hash) return Fail(ErrAssetHashMismatch);

  // Flushed before the caller can rename it, so the final name does not appear ahead of its
  // content.
  if (auto synced = platform::SyncFile(fd.get(), temp.path); !synced)
    return Failf("{}: {}", messages.sync, synced.error());
  // Explicitly, so the process umask never decides who may read an asset.
  if (auto moded = platform::SetFileMode(fd.get(), kAssetMode, temp.path); !moded)
    return Failf("{}: {}", messages.mode, moded.error());
  // Closed by hand because a close can report a write failure, which must stop the commit.
  if (fd.Reset() != 0) return Failf("{}: {}", messages.close, PathError("close", temp.path, errno));

  // Removal passes to the StagedFile, so the guard has to stand down.
  remove.Cancel();
  return StagedFile(std::move(temp.path), received->size);
}

}  // namespace vira::asset::internal
