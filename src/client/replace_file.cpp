/*
 * Writes a temporary file in the target's directory, syncs it and moves it over the target, so a
 * failure before the move leaves the old content.
 */
#include "client/replace_file.h"

#include "base/scope_exit.h"
#include "platform/fd.h"

namespace vira::client {

Result<void> WriteReplacing(const std::string& path, std::string_view text, mode_t mode) {
  size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  VIRA_TRY(platform::TempFile tmp, platform::CreateTempFile(dir, ".vira-", mode));
  ScopeExit remove = [&] { (void)platform::RemoveFile(tmp.path); };
  platform::FdWriter writer(tmp.fd.get());
  VIRA_CHECK(writer.Write(text));
  VIRA_CHECK(platform::SyncFile(tmp.fd.get(), tmp.path));
  tmp.fd.Reset();
  VIRA_CHECK(platform::ReplaceFile(tmp.path, path));
  // From here tmp.path no longer names our file.
  remove.Cancel();
  return Ok();
}

}  // namespace vira::client
