
#include <cerrno>
#include <chrono>

#include "base/path.h"
#include "base/strings.h"
#include "base/syserror.h"
#include "database/database.h"
#include "database/internal/connection.h"
#include "database/internal/dsn.h"
#include "platform/platform.h"
#include "securefile/securefile.h"

namespace vira::database {

namespace {

// Turning a new file to write-ahead logging needs it to itself for a moment.
// When another process opens the same new file at that moment, SQLite reports
// busy at once instead of calling the busy handler (both waiting could
// deadlock), so the pragmas are retried here, within the same time limit.
Result<void> execPragma(Conn& lease, const std::string& pragma) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto r = lease.Exec(pragma);
    if (r) return Ok();
    if (!internal::IsBusy(r.error()) || std::chrono::steady_clock::now() - start >= internal::kBusyTimeout)
      return Fail(r.error());
    if (lease.context().WaitFor(std::chrono::milliseconds(5))) return Fail(*lease.context().Err());
  }
}

}  // namespace

Result<std::unique_ptr<DB>> Connect(const Context& ctx, std::string_view path) {
  if (TrimSpace(path).empty()) return Fail(Error("database path is required"));
  if (!IsAbsPath(path)) return Fail(Error("database path must be absolute"));
  // SQLite ends a file name at an encoded NUL, which would open another file.
  if (path.find('\0') != std::string_view::npos)
    return Failf("open sqlite database: {}", Error("database path contains a NUL byte"));

  internal::DSN dsn = internal::sqliteDSN(path);
  auto conn = internal::OpenConnection(dsn.uri, std::string(path));
  if (!conn) return Failf("open sqlite database: {}", conn.error());
  internal::Connection& raw = **conn;
  std::unique_ptr<DB> db(new DB(std::move(*conn)));

  // The first statements create the file when it is missing.
  auto lease = db->Acquire(ctx);
  if (!lease) return Failf("open sqlite database: {}", lease.error());
  for (const std::string& pragma : dsn.pragmas)
    if (auto r = execPragma(*lease, pragma); !r) return Failf("open sqlite database: {}", r.error());
  internal::InstallBusyHandler(raw);
  return db;
}

namespace {

// A sidecar exists only while some connection has the database open. SQLite
// gives new ones the database file's mode, but those made before the mode was
// set (by the first connection to a new file) are still as the umask left
// them, and the write-ahead log holds the same rows as the database.
Result<void> protectSidecar(const std::string& path) {
  if (auto info = platform::StatInfo(path); !info) {
    if (IsNotExist(info.error())) return Ok();
    return Failf("inspect sqlite sidecar: {}", info.error());
  }
  if (auto r = platform::SetMode(path, 0600); !r) return Failf("protect sqlite sidecar: {}", r.error());
  if (auto r = securefile::Protect(path); !r) return Failf("protect sqlite sidecar: {}", r.error());
  return Ok();
}

}  // namespace

Result<std::unique_ptr<DB>> Open(const Context& ctx, std::string_view path) {
  VIRA_TRY(std::unique_ptr<DB> db, Connect(ctx, path));
  const std::string& file = db->Path();
  if (auto r = platform::SetMode(file, 0600); !r) return Failf("protect sqlite database: {}", r.error());
  if (auto r = securefile::Protect(file); !r) return Failf("protect sqlite database access: {}", r.error());
  VIRA_CHECK(Migrate(ctx, *db));
  for (const char* suffix : {"-wal", "-shm"}) VIRA_CHECK(protectSidecar(file + suffix));
  return db;
}

}  // namespace vira::database
