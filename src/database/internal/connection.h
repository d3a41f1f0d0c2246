// The state behind a DB: the SQLite connection and its lease.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "platform/file_changes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vira::database::internal {

// How long a statement waits for a lock held by another connection.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

struct Connection {
  ~Connection();

  sqlite3* db = nullptr;
  std::string path;

  std::mutex mu;
  std::condition_variable_any cv;
  bool leased = false;  // guarded by mu

  // The lease holder's context; read by the progress and busy handlers, which
  // run on the holder's thread inside its calls.
  Context ctx = Context::Background();
  // When the current wait for a lock began (busy handler).
  std::chrono::steady_clock::time_point busy_since;

  // Finished statements kept for their next use, by SQL text: parsing costs
  // more than most of the statements take to run. Touched only by the lease
  // holder.
  std::unordered_map<std::string, sqlite3_stmt*> idle_statements;

  // DB::ChangeGeneration's state, apart from the lease: asking costs no
  // turn on the connection.
  std::mutex changes_mu;
  bool changes_tried = false;                    // guarded by changes_mu
  std::optional<platform::FileChanges> changes;  // set under changes_mu, before changes_ready
  std::atomic<bool> changes_ready = false;       // changes is set and watching
  std::atomic<bool> changes_taking = false;      // a Changed call is under way
  // A write was seen while another connection may still be committing it:
  // until no writer holds the write lock, every call is a new generation.
  std::atomic<bool> changes_unsettled = false;  // written under changes_mu
  std::atomic<uint64_t> generation = 0;         // written under changes_mu
  // The path SQLite resolved (links followed): its write-ahead log lies
  // beside it, not beside a link.
  std::string resolved_path;
  // Set by the lease holder for a statement that must not wait for another
  // connection's lock.
  bool no_busy_wait = false;

  // A statement for sql from the cache, or null.
  sqlite3_stmt* TakeIdle(std::string_view sql);
  // Resets stmt and keeps it for reuse (or finalises it when the cache is full).
  void PutIdle(sqlite3_stmt* stmt);
  // Finalises every cached statement; before the connection closes.
  void DropIdle();
};

// Opens the connection for uri and installs the progress handler that stops
// statements of a cancelled lease; no pragma yet.
Result<std::unique_ptr<Connection>> OpenConnection(const std::string& uri, const std::string& path);

// Tries to take and give back the write lock without waiting: true when no
// other connection is inside a write transaction, so every commit that had
// begun before the call is visible to the reads that follow. False while the
// lease is out or the lock is held elsewhere.
bool WriterIdle(Connection& conn);

// Replaces the busy handler (as set by the busy_timeout pragma) by one with
// the same limit that also ends when the lease's context ends.
void InstallBusyHandler(Connection& conn);

// True when SQLite reported a lock held elsewhere (SQLITE_BUSY and its
// extended codes).
bool IsBusy(const Error& err);

// The error for a failed SQLite call with result code rc: the context's own
// error when the context has ended (a cancelled wait or statement looks like
// a busy or interrupted result to SQLite), else SQLite's message with a
// SqliteError detail.
Error LastError(Connection& conn, int rc);

}  // namespace vira::database::internal
