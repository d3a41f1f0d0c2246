/*
 * Brings a database's schema up to the newest entry of a migration list and records each applied
 * entry as a row in schema_migrations. The history rows, not user_version, decide what is pending:
 * currentVersion turns them into one number, and list entries above it are applied in order. One
 * lease is held throughout, and each entry gets its own write transaction, so its schema changes,
 * history row and user_version commit together or not at all. A failure leaves the entries
 * committed before it in place, and a later run resumes after them.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "database/database.h"
#include "database/internal/migrate.h"

namespace vira::database {

namespace internal {

namespace {

// Runs on every migration call, hence IF NOT EXISTS. The primary key refuses a second row for the
// same version.
constexpr std::string_view kCreateHistory =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "applied_at TEXT NOT NULL)";

// One statement per element, because Exec refuses a text holding more than one. The last CHECK on
// tokens means that a revocation must set revoked_at and clear token_plaintext in the same UPDATE.
constexpr std::string_view kCoreSchema[] = {
    "CREATE TABLE tokens ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL UNIQUE, "
    "permission TEXT NOT NULL CHECK (permission IN ('deploy', 'admin')), "
    "token_hash BLOB NOT NULL UNIQUE CHECK (length(token_hash) = 32), "
    "token_plaintext TEXT, "
    "created_at TEXT NOT NULL, "
    "revoked_at TEXT, "
    "CHECK ((revoked_at IS NULL AND token_plaintext IS NOT NULL) OR "
    "(revoked_at IS NOT NULL AND token_plaintext IS NULL)))",

    "CREATE TABLE releases ("
    "id TEXT PRIMARY KEY, "
    "created_at TEXT NOT NULL, "
    "blog_commit TEXT NOT NULL, "
    "theme_commits TEXT NOT NULL, "
    "raz_version TEXT NOT NULL, "
    "vira_version TEXT NOT NULL, "
    "token_name TEXT NOT NULL, "
    "build_duration_ms INTEGER NOT NULL CHECK (build_duration_ms >= 0), "
    "dirty INTEGER NOT NULL CHECK (dirty IN (0, 1)), "
    "dirty_sources TEXT NOT NULL, "
    "manifest_sha256 TEXT NOT NULL, "
    "manifest_size INTEGER NOT NULL CHECK (manifest_size >= 0), "
    "archive_sha256 TEXT NOT NULL, "
    "archive_size INTEGER NOT NULL CHECK (archive_size >= 0))",

    "CREATE INDEX releases_created_at_idx ON releases (created_at DESC, id DESC)",
};

// Versions must run 1, 2, 3, ... without gaps: migrateWith takes the list's length as the newest
// supported version.
constexpr Migration kMigrations[] = {
    {1, "core schema", kCoreSchema},
};

// Applies one migration inside the transaction the caller began.
Result<void> apply(Conn& conn, const Migration& m) {
  for (std::string_view sql : m.statements)
    if (auto r = conn.Exec(sql); !r) return Failf("apply migration {} ({}): {}", m.version, m.name, r.error());
  std::string applied_at = FormatRFC3339UTC(std::chrono::system_clock::now());
  if (auto r = conn.Exec("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)",
                         {m.version, m.name, applied_at});
      !r)
    return Failf("record migration {}: {}", m.version, r.error());
  if (auto r = conn.Exec(fmt::format("PRAGMA user_version = {}", m.version)); !r)
    return Failf("set schema version {}: {}", m.version, r.error());
  return Ok();
}

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

Result<int64_t> currentVersion(Conn& conn) {
  auto stmt = conn.Query("SELECT version FROM schema_migrations ORDER BY version");
  if (!stmt) return Failf("read schema version: {}", stmt.error());
  int64_t want = 1;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Failf("read schema version: {}", row.error());
    if (!*row) break;
    auto version = stmt->Int64(0);
    if (!version) return Failf("read schema version: {}", version.error());
    // Rows 1, 2, 4 fail here with found 4, want 3; an empty table never gets here and yields 0.
    if (*version != want)
      return Failf("database migration history is not contiguous: found version {}, want {}", *version, want);
    ++want;
  }
  return want - 1;
}

Result<void> migrateWith(const Context& ctx, DB& db, std::span<const Migration> migrations) {
  VIRA_TRY(Conn conn, db.Acquire(ctx));
  if (auto r = conn.Exec(kCreateHistory); !r) return Failf("create schema migrations table: {}", r.error());
  const auto supported = static_cast<int64_t>(migrations.size());
  for (;;) {
    VIRA_TRY(int64_t current, currentVersion(conn));
    if (current > supported)
      return Failf("database schema version {} is newer than supported version {}", current, supported);
    bool overtaken = false;
    for (const Migration& m : migrations) {
      if (m.version <= current) continue;
      if (m.version != current + 1)
        return Failf("database migration sequence is not contiguous at version {}", m.version);
      // The write lock, taken at once, keeps a second process that opens the
      // same new database from applying the migration twice; the history is
      // read again under it, since the other process may have got there first.
      auto tx = conn.BeginImmediate();
      if (!tx) return Failf("begin migration {}: {}", m.version, tx.error());
      VIRA_TRY(int64_t now, currentVersion(conn));
      // If two processes both read 0 and the other commits version 1 first, now is 1 here. Leaving
      // the loop destroys tx, which rolls back the still empty transaction, and the outer loop
      // starts again from the new history.
      if (now != current) {
        overtaken = true;
        break;
      }
      // On failure the early return destroys tx before conn, so the half-applied entry is rolled
      // back while the lease is still held.
      VIRA_CHECK(apply(conn, m));
      if (auto r = tx->Commit(); !r) return Failf("commit migration {}: {}", m.version, r.error());
      // The next entry is checked against this value, so several pending entries apply in one
      // pass.
      current = m.version;
    }
    if (!overtaken) return Ok();
  }
}

}  // namespace internal

Result<void> Migrate(const Context& ctx, DB& db) { return internal::migrateWith(ctx, db, internal::Migrations()); }

}  // namespace vira::database
