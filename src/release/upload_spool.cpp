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

// The spool file, naming its write failures; read failures and the
// context's pass through HashCopy unchanged.
class SpoolWriter final : public Writer {
 public:
  explicit SpoolWriter(int fd) : file_(fd) {}
  Result<void> Write(std::string_view data) override {
    if (auto written = file_.Write(data); !written) return Failf("write release archive: {}", written.error());
    return Ok();
  }

 private:
  platform::FdWriter file_;
};

}  // namespace

Result<SpooledPart> spoolPart(const Context& ctx, Reader& part, const std::string& path) {
  auto created = platform::CreateExclusive(path, 0600);
  if (!created) return Failf("create release archive spool: {}", created.error());
  platform::UniqueFd file = std::move(*created);
  // The file is ours from here; a spool that failed halfway is worth nothing.
  ScopeExit remove_partial = [&] { (void)platform::RemoveFile(path); };

  SpoolWriter writer(file.get());
  auto copied = HashCopy(ctx, part, &writer);
  auto synced = platform::SyncFile(file.get());
  int close_rc = file.Reset();
  int close_errno = errno;
  if (!copied) return Fail(copied.error());
  if (!synced) return Failf("sync release archive: {}", synced.error());
  if (close_rc != 0) return Failf("close release archive: {}", PathError("close", path, close_errno));
  remove_partial.Cancel();
  return SpooledPart{std::move(copied->hash), copied->size};
}

}  // namespace vira::release
