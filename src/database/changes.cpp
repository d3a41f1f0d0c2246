#include "database/database.h"
#include "database/internal/connection.h"

namespace vira::database {

uint64_t DB::ChangeGeneration() {
  internal::Connection& c = *conn_;
  // Without the lock while nothing is queued and no thread is taking events
  // off the queue: a write that returned before this call has then either
  // been counted already or is still queued. The lock held across a read of
  // the queue made the workers queue for it on every request.
  if (c.changes_ready.load() && c.changes->Quiet() && !c.changes_taking.load()) return c.generation.load();
  std::lock_guard lock(c.changes_mu);
  if (!c.changes_tried) {
    c.changes_tried = true;
    // The database file and its write-ahead log: every commit writes the
    // log, a checkpoint or a restored copy the file.
    size_t slash = c.path.rfind('/');
    if (slash != std::string::npos) {
      std::string name = c.path.substr(slash + 1);
      auto watch = platform::FileChanges::Watch(slash == 0 ? "/" : c.path.substr(0, slash), {name, name + "-wal"});
      if (watch) {
        c.changes.emplace(std::move(*watch));
        c.changes_ready.store(true);
      }
    }
    return ++c.generation;
  }
  // Raised before the queue is read and lowered after the count has moved,
  // so a caller that finds the queue empty but this raised takes the lock
  // and waits for the count.
  c.changes_taking.store(true);
  if (!c.changes || c.changes->Changed()) ++c.generation;
  c.changes_taking.store(false);
  return c.generation.load();
}

}  // namespace vira::database
