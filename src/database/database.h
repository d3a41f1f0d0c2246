// The service's SQLite database: one connection per process, used by one
// caller at a time.
//
// A DB is the handle that Open returns and every store borrows. Its single
// connection is leased, not shared: Acquire hands out a Conn that owns the
// connection until it is destroyed, so a query holds it until its rows are
// done and a transaction until commit or rollback; every other caller waits
// (cancellably) for its turn. Statements run with the lease's context: a
// cancelled or expired context stops a statement that is waiting for another
// process's lock or still running, and the statement fails with the
// context's own error (Is(err, ErrCanceled) or ErrDeadlineExceeded).
//
// Lifetimes: a Stmt and a Tx borrow the lease they came from and must be
// destroyed before it; a Rows owns its lease. None of them may outlive the DB.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3_stmt;

namespace vira::database {

namespace internal {
struct Connection;
}

// The detail of errors that SQLite reports itself; code is its extended
// result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY, ...).
struct SqliteError {
  int code;
};

// True when a constraint (unique, check, not null, foreign key) refused the change.
bool IsConstraint(const Error& err);

// A value bound to a statement parameter: NULL, an integer, a text or a blob.
// It refers to the caller's data, which must live until the bind returns.
class Value {
 public:
  enum class Type { kNull, kInteger, kText, kBlob };

  Value(std::nullopt_t) {}  // NOLINT: implicit on purpose, as are the others
  template <std::integral T>
  Value(T v) : type_(Type::kInteger), integer_(static_cast<int64_t>(v)) {}
  Value(std::string_view v) : type_(Type::kText), bytes_(v) {}
  Value(const std::string& v) : Value(std::string_view(v)) {}
  Value(const char* v) : Value(std::string_view(v)) {}
  Value(std::span<const unsigned char> v)
      : type_(Type::kBlob), bytes_(reinterpret_cast<const char*>(v.data()), v.size()) {}
  template <size_t N>
  Value(const std::array<unsigned char, N>& v) : Value(std::span<const unsigned char>(v)) {}
  Value(const std::vector<unsigned char>& v) : Value(std::span<const unsigned char>(v)) {}
  template <class T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value(std::nullopt)) {}

  Type type() const { return type_; }
  int64_t integer() const { return integer_; }
  std::string_view bytes() const { return bytes_; }

 private:
  Type type_ = Type::kNull;
  int64_t integer_ = 0;
  std::string_view bytes_;
};

using Args = std::initializer_list<Value>;

// One prepared statement. Step runs it; after a row, the column getters read
// that row. Getters check the stored type and fail with "scan column %s: want
// %s, got %s" (column name, wanted and stored type) rather than convert.
class Stmt {
 public:
  // For this package's own code: takes ownership of stmt.
  Stmt(internal::Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();

  // Binds args to the parameters 1, 2, ... in order.
  Result<void> Bind(Args args);
  // True when a row is ready, false when the statement has finished.
  Result<bool> Step();
  // Makes the statement ready to run again; bindings stay.
  void Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  Result<int64_t> Int64(int col) const;
  // TEXT (or BLOB) as bytes; NULL is an error.
  Result<std::string> Text(int col) const;
  // As Text, with NULL as an empty optional.
  Result<std::optional<std::string>> OptionalText(int col) const;
  // BLOB (or TEXT) as bytes; NULL is an error.
  Result<std::vector<unsigned char>> Blob(int col) const;

 private:
  Result<void> CheckColumn(int col, int want_type, std::string_view want) const;

  internal::Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Tx;

// The lease of the connection; released (and any transaction left open rolled
// back) when destroyed.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Prepares one statement; a text holding more than one is refused.
  Result<Stmt> Prepare(std::string_view sql);
  // Prepare and Bind.
  Result<Stmt> Query(std::string_view sql, Args args = {});
  // Runs one statement to its end, ignoring rows; returns the number of rows
  // it changed.
  Result<int64_t> Exec(std::string_view sql, Args args = {});

  // "BEGIN" and "BEGIN IMMEDIATE" (which takes the write lock at once,
  // waiting for it like any statement).
  Result<Tx> Begin();
  Result<Tx> BeginImmediate();

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  const Context& context() const;

 private:
  friend class DB;
  explicit Conn(internal::Connection* conn) : conn_(conn) {}
  void Release();

  internal::Connection* conn_ = nullptr;
};

// A transaction on a lease; rolled back when destroyed uncommitted. The
// rollback runs even when the lease's context has been cancelled.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) = delete;
  ~Tx();

  Result<void> Commit();
  // Ends the transaction without its changes; the outcome is ignored.
  void Rollback();

 private:
  friend class Conn;
  explicit Tx(internal::Connection* conn) : conn_(conn) {}
  internal::Connection* conn_ = nullptr;
};

// A statement that owns its lease: the connection is free again once the rows
// are destroyed.
class Rows {
 public:
  Rows(Conn conn, Stmt stmt) : conn_(std::move(conn)), stmt_(std::move(stmt)) {}
  Result<bool> Next() { return stmt_.Step(); }
  const Stmt& operator*() const { return stmt_; }
  const Stmt* operator->() const { return &stmt_; }

 private:
  Conn conn_;
  Stmt stmt_;  // after conn_: finalised before the lease ends
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits until the connection is free or ctx ends (failing with ctx's error).
  // Fails with "database is closed" after Close.
  Result<Conn> Acquire(const Context& ctx);
  // One statement on a lease of its own.
  Result<Rows> Query(const Context& ctx, std::string_view sql, Args args = {});
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, Args args = {});

  // Closes the connection once no lease is out. Later calls do nothing.
  Result<void> Close();

  // The database file's path as given to Open (links in it not followed).
  const std::string& Path() const;

  // A number that changes whenever the database may have been written, by
  // this process or any other, up to the moment of the call; while nothing
  // is written, asking opens no transaction. What was read from the
  // database after a call that returned g still holds while later calls
  // return g. Where the system cannot watch the files, and while a write
  // seen may still be short of its commit, every call returns a new number.
  uint64_t ChangeGeneration();

 private:
  friend Result<std::unique_ptr<DB>> Connect(const Context& ctx, std::string_view path);
  explicit DB(std::unique_ptr<internal::Connection> conn);
  // The lease when the connection is free at once; none otherwise.
  std::optional<Conn> tryAcquire();
  // True when no connection, of any process, is inside a write transaction
  // (found without waiting); false when that cannot be told now.
  bool writerIdle();
  std::unique_ptr<internal::Connection> conn_;
};

// Opens the database file at path (absolute), configures the connection,
// restricts the files to their owner and brings the schema up to date. The
// caller owns the handle. Errors: "database path is required", "database path
// must be absolute", "open sqlite database: %w", "protect sqlite database:
// %w", "protect sqlite database access: %w", those of Migrate, "inspect
// sqlite sidecar: %w", "protect sqlite sidecar: %w".
Result<std::unique_ptr<DB>> Open(const Context& ctx, std::string_view path);

// Opens and configures without protecting or migrating (steps 1 to 4 of
// Open); for Open itself and for tools that inspect a database as it is.
Result<std::unique_ptr<DB>> Connect(const Context& ctx, std::string_view path);

// Applies every pending migration, each in one transaction. Refuses, before
// any change, a history with a gap ("database migration history is not
// contiguous: found version %d, want %d") or one newer than this program
// ("database schema version %d is newer than supported version %d").
Result<void> Migrate(const Context& ctx, DB& db);

}  // namespace vira::database
