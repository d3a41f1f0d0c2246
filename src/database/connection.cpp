#include "database/internal/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "database/database.h"

namespace vira::database::internal {

namespace {

// The virtual-machine steps between two looks at the context: often enough to
// stop a long statement within a fraction of a millisecond, rarely enough to
// cost nothing measurable.
constexpr int kProgressSteps = 1000;

int progressHandler(void* arg) {
  auto* conn = static_cast<Connection*>(arg);
  return conn->ctx.Done() ? 1 : 0;
}

// SQLite's own back-off schedule. The waits end early when the context ends.
constexpr int kBusyDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// Replaces SQLite's default busy handler, which sleeps without looking at the
// context: same time limit, but a cancelled caller stops waiting at once.
int busyHandler(void* arg, int count) {
  auto* conn = static_cast<Connection*>(arg);
  if (conn->no_busy_wait) return 0;
  auto now = std::chrono::steady_clock::now();
  if (count == 0) conn->busy_since = now;
  auto waited = now - conn->busy_since;
  if (waited >= kBusyTimeout) return 0;
  int step = std::min<int>(count, static_cast<int>(std::size(kBusyDelaysMs)) - 1);
  auto delay = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(kBusyDelaysMs[step]),
                                                             kBusyTimeout - waited);
  if (conn->ctx.WaitFor(delay)) return 0;
  return 1;
}

}  // namespace

// More distinct statements than the system has; a bound, not a tuning knob.
constexpr size_t kMaxIdleStatements = 128;

Connection::~Connection() {
  DropIdle();
  if (db) sqlite3_close_v2(db);
}

sqlite3_stmt* Connection::TakeIdle(std::string_view sql) {
  auto it = idle_statements.find(std::string(sql));
  if (it == idle_statements.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  idle_statements.erase(it);
  return stmt;
}

void Connection::PutIdle(sqlite3_stmt* stmt) {
  if (!stmt) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (idle_statements.size() < kMaxIdleStatements && idle_statements.emplace(sqlite3_sql(stmt), stmt).second) return;
  sqlite3_finalize(stmt);
}

void Connection::DropIdle() {
  for (auto& [sql, stmt] : idle_statements) sqlite3_finalize(stmt);
  idle_statements.clear();
}

Result<std::unique_ptr<Connection>> OpenConnection(const std::string& uri, const std::string& path) {
  auto conn = std::make_unique<Connection>();
  conn->path = path;
  // Our lease already serialises every use of the connection, so SQLite's own
  // mutex would only add cost.
  int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(uri.c_str(), &conn->db, flags, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(*conn, rc));
  sqlite3_progress_handler(conn->db, kProgressSteps, progressHandler, conn.get());
  if (const char* resolved = sqlite3_db_filename(conn->db, "main"); resolved && *resolved)
    conn->resolved_path = resolved;
  else
    conn->resolved_path = path;
  return conn;
}

void InstallBusyHandler(Connection& conn) { sqlite3_busy_handler(conn.db, busyHandler, &conn); }

Error LastError(Connection& conn, int rc) {
  if (auto err = conn.ctx.Err()) return *err;
  if (!conn.db) return Error::Kind(SqliteError{rc}, sqlite3_errstr(rc));
  return Error::Kind(SqliteError{sqlite3_extended_errcode(conn.db)}, sqlite3_errmsg(conn.db));
}

bool IsBusy(const Error& err) {
  const SqliteError* e = As<SqliteError>(err);
  return e && (e->code & 0xff) == SQLITE_BUSY;
}

}  // namespace vira::database::internal

namespace vira::database {

bool IsConstraint(const Error& err) {
  const SqliteError* e = As<SqliteError>(err);
  return e && (e->code & 0xff) == SQLITE_CONSTRAINT;
}

}  // namespace vira::database
