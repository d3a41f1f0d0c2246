#include <sqlite3.h>

#include <utility>

#include "database/database.h"
#include "database/internal/connection.h"

namespace vira::database {

namespace {

// Only white space or semicolons may follow the first statement; anything
// else would be dropped without a word by a one-statement prepare.
bool OnlySeparators(std::string_view rest) { return rest.find_first_not_of(" \t\r\n\f\v;") == std::string_view::npos; }

Result<Stmt> PrepareOn(internal::Connection* conn, std::string_view sql) {
  VIRA_CHECK(conn->ctx.Check());
  if (sqlite3_stmt* idle = conn->TakeIdle(sql)) return Stmt(conn, idle);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn->db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return Fail(internal::LastError(*conn, rc));
  Stmt stmt(conn, raw);
  if (!raw) return Fail(Error("prepare: no statement"));
  if (!OnlySeparators(std::string_view(tail, sql.data() + sql.size() - tail)))
    return Fail(Error("prepare: more than one statement"));
  return stmt;
}

Result<int64_t> ExecOn(internal::Connection* conn, std::string_view sql, Args args) {
  VIRA_TRY(Stmt stmt, PrepareOn(conn, sql));
  VIRA_CHECK(stmt.Bind(args));
  for (;;) {
    VIRA_TRY(bool row, stmt.Step());
    if (!row) break;
  }
  return sqlite3_changes64(conn->db);
}

// Ends an open transaction whatever the lease's context says: a transaction
// left open would pass to the next holder of the connection.
void RollbackOn(internal::Connection* conn) {
  if (!conn->db || sqlite3_get_autocommit(conn->db)) return;
  Context saved = std::exchange(conn->ctx, Context::Background());
  (void)ExecOn(conn, "ROLLBACK", {});
  conn->ctx = std::move(saved);
}

}  // namespace

// --- Conn ---

Conn::Conn(Conn&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (!conn_) return;
  RollbackOn(conn_);
  {
    std::lock_guard lock(conn_->mu);
    conn_->ctx = Context::Background();
    conn_->leased = false;
  }
  // One waiter can take the lease; waking them all made every release a
  // stampede of threads that went straight back to sleep.
  conn_->cv.notify_one();
  conn_ = nullptr;
}

Result<Stmt> Conn::Prepare(std::string_view sql) { return PrepareOn(conn_, sql); }

Result<Stmt> Conn::Query(std::string_view sql, Args args) {
  VIRA_TRY(Stmt stmt, PrepareOn(conn_, sql));
  VIRA_CHECK(stmt.Bind(args));
  return stmt;
}

Result<int64_t> Conn::Exec(std::string_view sql, Args args) { return ExecOn(conn_, sql, args); }

Result<Tx> Conn::Begin() {
  VIRA_CHECK(ExecOn(conn_, "BEGIN", {}));
  return Tx(conn_);
}

Result<Tx> Conn::BeginImmediate() {
  VIRA_CHECK(ExecOn(conn_, "BEGIN IMMEDIATE", {}));
  return Tx(conn_);
}

int64_t Conn::Changes() const { return sqlite3_changes64(conn_->db); }

const Context& Conn::context() const { return conn_->ctx; }

// --- Tx ---

Tx::Tx(Tx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Tx::~Tx() { Rollback(); }

Result<void> Tx::Commit() {
  if (!conn_) return Fail(Error("commit: transaction has already ended"));
  VIRA_CHECK(ExecOn(conn_, "COMMIT", {}));
  conn_ = nullptr;
  return Ok();
}

void Tx::Rollback() {
  if (!conn_) return;
  RollbackOn(std::exchange(conn_, nullptr));
}

// --- DB ---

DB::DB(std::unique_ptr<internal::Connection> conn) : conn_(std::move(conn)) {}

DB::~DB() { (void)Close(); }

Result<Conn> DB::Acquire(const Context& ctx) {
  VIRA_CHECK(ctx.Check());
  internal::Connection& c = *conn_;
  std::unique_lock lock(c.mu);
  auto free = [&] { return !c.leased; };
  // A free connection is taken at once, without arming the stop callback
  // that a cancellable wait needs.
  if (!free()) {
    bool ready = ctx.Deadline() ? c.cv.wait_until(lock, ctx.StopToken(), *ctx.Deadline(), free)
                                : c.cv.wait(lock, ctx.StopToken(), free);
    if (!ready) {
      // Release wakes one waiter; one that gives up hands the wake-up on.
      if (free()) c.cv.notify_one();
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
  }
  if (!c.db) return Fail(Error("database is closed"));
  c.leased = true;
  c.ctx = ctx;
  return Conn(&c);
}

std::optional<Conn> DB::tryAcquire() {
  internal::Connection& c = *conn_;
  std::lock_guard lock(c.mu);
  if (c.leased || !c.db) return std::nullopt;
  c.leased = true;
  c.ctx = Context::Background();
  return Conn(&c);
}

bool DB::writerIdle() {
  std::optional<Conn> lease = tryAcquire();
  if (!lease) return false;
  internal::Connection& c = *conn_;
  c.no_busy_wait = true;
  auto tx = lease->BeginImmediate();
  c.no_busy_wait = false;
  return tx.has_value();  // rolled back as it goes: it wrote nothing
}

Result<Rows> DB::Query(const Context& ctx, std::string_view sql, Args args) {
  VIRA_TRY(Conn conn, Acquire(ctx));
  VIRA_TRY(Stmt stmt, conn.Query(sql, args));
  return Rows(std::move(conn), std::move(stmt));
}

Result<int64_t> DB::Exec(const Context& ctx, std::string_view sql, Args args) {
  VIRA_TRY(Conn conn, Acquire(ctx));
  return conn.Exec(sql, args);
}

Result<void> DB::Close() {
  internal::Connection& c = *conn_;
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return !c.leased; });
  if (!c.db) return Ok();
  c.DropIdle();
  sqlite3* db = std::exchange(c.db, nullptr);
  c.cv.notify_all();
  if (int rc = sqlite3_close(db); rc != SQLITE_OK) {
    Error err = Error::Kind(SqliteError{rc}, std::string("close sqlite database: ") + sqlite3_errmsg(db));
    sqlite3_close_v2(db);  // finishes once the last statement is gone
    return Fail(err);
  }
  return Ok();
}

const std::string& DB::Path() const { return conn_->path; }

}  // namespace vira::database
