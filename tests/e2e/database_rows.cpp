#include "database_rows.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace vira::e2e {

std::vector<DatabaseRow> QueryReadOnly(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  auto fail = [&](const std::string& what) {
    return std::runtime_error(what + " " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  };
  if (rc != SQLITE_OK) throw fail("open");
  sqlite3_busy_timeout(raw, 5000);

  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &raw_stmt, nullptr) != SQLITE_OK) throw fail("prepare");
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, sqlite3_finalize);
  std::vector<DatabaseRow> rows;
  while ((rc = sqlite3_step(raw_stmt)) == SQLITE_ROW) {
    DatabaseRow& row = rows.emplace_back();
    for (int i = 0, n = sqlite3_column_count(raw_stmt); i < n; ++i) {
      if (sqlite3_column_type(raw_stmt, i) == SQLITE_NULL) {
        row.emplace_back();
        continue;
      }
      // Blob first, then its length: the length refers to that form.
      const char* bytes = static_cast<const char*>(sqlite3_column_blob(raw_stmt, i));
      int size = sqlite3_column_bytes(raw_stmt, i);
      row.emplace_back(bytes ? std::string(bytes, static_cast<size_t>(size)) : std::string());
    }
  }
  if (rc != SQLITE_DONE) throw fail("step");
  return rows;
}

}  // namespace vira::e2e
