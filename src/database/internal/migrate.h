// The migration machinery, open to tests that need other migration lists.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "database/database.h"

namespace vira::database::internal {

struct Migration {
  int64_t version;
  std::string_view name;
  std::span<const std::string_view> statements;
};

// The migration list compiled into the program. Entries are never edited; a
// schema change is a new entry with the next version.
std::span<const Migration> Migrations();

// Migrate with another list.
Result<void> migrateWith(const Context& ctx, DB& db, std::span<const Migration> migrations);

// The number of history rows, after checking they are 1, 2, 3, ... Errors:
// "read schema version: %w", "database migration history is not contiguous:
// found version %d, want %d".
Result<int64_t> currentVersion(Conn& conn);

}  // namespace vira::database::internal
