#include "database/database.h"
#include "database/internal/connection.h"

namespace vira::database {

uint64_t DB::ChangeGeneration() {
  internal::Connection& c = *conn_;
  // Without the lock while nothing is queued and no thread is taking events
  // off the queue: a write that returned before this call has then either
  // been counted already or is still queued. The lock held across a read of
  // the queue made the workers queue for it on every request.
  if (c.changes_ready.load() && c.changes->Quiet() && !c.changes_taking.load() && !c.changes_unsettled.load())
    return c.generation.load();
  std::lock_guard lock(c.changes_mu);
  if (!c.changes_tried) {
    c.changes_tried = true;
    // The database file and its write-ahead log, where SQLite keeps them (a
    // linked database has them beside the link's target): every commit
    // writes the log, a checkpoint or a restored copy the file.
    const std::string& path = c.resolved_path;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      std::string name = path.substr(slash + 1);
      auto watch = platform::FileChanges::Watch(slash == 0 ? "/" : path.substr(0, slash), {name, name + "-wal"});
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
  if (!c.changes) {
    ++c.generation;
  } else if (c.changes->Changed() || c.changes_unsettled.load()) {
    // A commit is noticed when its log is written, but its rows become
    // visible a moment later (after the log's flush); no event marks that.
    // Once no writer holds the write lock, every commit noticed so far is
    // visible; until then, nothing read may be kept.
    ++c.generation;
    c.changes_unsettled.store(!writerIdle());
  }
  c.changes_taking.store(false);
  return c.generation.load();
}

}  // namespace vira::database
