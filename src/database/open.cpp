#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"
#include "base/syserror.h"
#include "database/database.h"
#include "database/internal/connection.h"
#include "database/internal/dsn.h"
#include "platform/platform.h"
#include "securefile/securefile.h"

namespace vira::database {

Result<std::unique_ptr<DB>> Connect(const Context& ctx, std::string_view path) {
  if (TrimSpace(path).empty()) return Fail(Error("database path is required"));
  if (path.front() != '/') return Fail(Error("database path must be absolute"));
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
    if (auto r = lease->Exec(pragma); !r) return Failf("open sqlite database: {}", r.error());
  internal::InstallBusyHandler(raw);
  return db;
}

namespace {

// A sidecar exists only while some connection has the database open. SQLite
// gives new ones the database file's mode, but those made before the mode was
// set (by the first connection to a new file) are still as the umask left
// them, and the write-ahead log holds the same rows as the database.
Result<void> protectSidecar(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Failf("inspect sqlite sidecar: {}", PathError("stat", path, errno));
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
