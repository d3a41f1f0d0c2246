// Read-only queries on a service's database, for tests that compare what
// the service answers with what it stored, without going through it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vira::e2e {

// One result row: each column's bytes (text or blob), nothing for NULL.
using DatabaseRow = std::vector<std::optional<std::string>>;

// The rows of one statement on the database file at path, opened read-only
// beside a running service (its busy timeout waits out the service's
// writes). Throws with SQLite's message when the database cannot be read.
std::vector<DatabaseRow> QueryReadOnly(const std::string& path, const std::string& sql);

}  // namespace vira::e2e
