#include "release/upload_spool.h"

#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/scope_exit.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::release {
namespace {

// The spool file and the digest in one pass over each block.
class SpoolWriter final : public Writer {
 public:
  explicit SpoolWriter(int fd) : file_(fd) {}
  Result<void> Write(std::string_view data) override {
    VIRA_CHECK(file_.Write(data));
    digest.Update(data);
    return Ok();
  }
  Sha256 digest;

 private:
  platform::FdWriter file_;
};

}  // namespace

Result<int64_t> copyStream(const Context& ctx, Writer& writer, Reader& reader) {
  auto block = std::make_unique_for_overwrite<char[]>(kCopyBlockBytes);
  int64_t copied = 0;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    VIRA_TRY(size_t n, reader.Read(std::span<char>(block.get(), kCopyBlockBytes)));
    if (n == 0) return copied;
    if (auto written = writer.Write(std::string_view(block.get(), n)); !written)
      return Failf("write release archive: {}", written.error());
    copied += static_cast<int64_t>(n);
  }
}

Result<SpooledPart> spoolPart(const Context& ctx, Reader& part, const std::string& path) {
  auto created = platform::CreateExclusive(path, 0600);
  if (!created) return Failf("create release archive spool: {}", created.error());
  platform::UniqueFd file = std::move(*created);
  // The file is ours from here; a spool that failed halfway is worth nothing.
  ScopeExit remove_partial = [&] { (void)platform::RemoveFile(path); };

  SpoolWriter writer(file.get());
  auto copied = copyStream(ctx, writer, part);
  auto synced = platform::SyncFile(file.get());
  int close_rc = file.Reset();
  int close_errno = errno;
  if (!copied) return Fail(copied.error());
  if (!synced) return Failf("sync release archive: {}", synced.error());
  if (close_rc != 0) return Failf("close release archive: {}", PathError("close", path, close_errno));
  remove_partial.Cancel();
  return SpooledPart{writer.digest.FinalHex(), *copied};
}

}  // namespace vira::release
