// The releases table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/generation_cache.h"
#include "release/record.h"

namespace vira::database {
class DB;
}

namespace vira::release {

// Reads and writes release rows on the shared database handle, which it
// borrows. Safe from several threads; it validates nothing (its callers do).
class Repository {
 public:
  explicit Repository(database::DB* db);

  // Inserts the row, with its preview mark when release.Preview. Error:
  // "encode release themes: %w", "encode release dirty sources: %w",
  // "insert release: %w".
  Result<void> Create(const Context& ctx, const Release& release) const;
  // ErrReleaseNotFound when there is no such row.
  Result<Release> Get(const Context& ctx, const std::string& id) const;
  // Error: "check release: %w".
  Result<bool> Exists(const Context& ctx, const std::string& id) const;
  // Newest first (creation time, then ID, both descending). Kept between
  // calls while the database is unchanged (DB::ChangeGeneration), and
  // shared: every call in one generation gets the same rows. Error:
  // "list releases: %w".
  using Rows = std::shared_ptr<const std::vector<Release>>;
  Result<Rows> List(const Context& ctx) const;
  // Previews: a release published without going live carries a mark until
  // it is made current. Errors: "mark release live: %w", "mark release as
  // preview: %w".
  Result<void> MarkLive(const Context& ctx, const std::string& id) const;
  Result<void> MarkPreview(const Context& ctx, const std::string& id) const;
  // ErrReleaseNotFound when no row was deleted. Errors: "delete release: %w",
  // "check deleted release: %w".
  Result<void> Delete(const Context& ctx, const std::string& id) const;

  bool valid() const { return db_ != nullptr; }

 private:
  database::DB* db_;
  // List's rows; shared by copies, which borrow the same database.
  std::shared_ptr<database::GenerationCache<int, Rows>> listed_;
};

inline Repository NewRepository(database::DB* db) { return Repository(db); }

}  // namespace vira::release
