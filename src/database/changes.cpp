#include "database/database.h"
#include "database/internal/connection.h"

namespace vira::database {

uint64_t DB::ChangeGeneration() {
  internal::Connection& c = *conn_;
  std::lock_guard lock(c.changes_mu);
  if (!c.changes_tried) {
    c.changes_tried = true;
    // The database file and its write-ahead log: every commit writes the
    // log, a checkpoint or a restored copy the file.
    size_t slash = c.path.rfind('/');
    if (slash != std::string::npos) {
      std::string name = c.path.substr(slash + 1);
      auto watch = platform::FileChanges::Watch(slash == 0 ? "/" : c.path.substr(0, slash), {name, name + "-wal"});
      if (watch) c.changes.emplace(std::move(*watch));
    }
    return ++c.generation;
  }
  if (!c.changes || c.changes->Changed()) ++c.generation;
  return c.generation;
}

}  // namespace vira::database
