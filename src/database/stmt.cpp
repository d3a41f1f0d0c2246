/*
 * Runs a prepared SQLite statement borrowed from a connection: Bind fills its parameters, Step
 * advances it row by row, and the typed readers copy values out of the current row. Those readers
 * first go through CheckColumn, so a bad index or type becomes an error instead of a silent SQLite
 * conversion. A non-null conn_ marks ownership: its holder hands the statement back through
 * PutIdle, and a moved-from object holds nothing.
 */
#include <sqlite3.h>

#include <utility>

#include "database/database.h"
#include "database/internal/connection.h"

namespace vira::database {

namespace {

std::string_view TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "NULL";
  }
}

// An empty text or blob must still be bound with a non-null pointer, or
// SQLite binds NULL.
const char* NonNull(std::string_view bytes) { return bytes.data() ? bytes.data() : ""; }

}  // namespace

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  // The statement held so far goes back first, since overwriting the pointers would lose it. The
  // self check keeps a self-move from handing back a statement the object goes on using.
  if (this != &other) {
    if (conn_) conn_->PutIdle(stmt_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (conn_) conn_->PutIdle(stmt_);
}

Result<void> Stmt::Bind(Args args) {
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(args.size()) != want)
    return Failf("bind: statement takes {} parameters, got {}", want, args.size());
  // SQLite refuses to bind to a statement that has been stepped and not reset. The count check
  // comes first, so a mismatch leaves a running query where it was.
  sqlite3_reset(stmt_);
  int index = 1;
  for (const Value& v : args) {
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::kNull: rc = sqlite3_bind_null(stmt_, index); break;
      case Value::Type::kInteger: rc = sqlite3_bind_int64(stmt_, index, v.integer()); break;
      case Value::Type::kText:
        // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so args need not
        // outlive Bind.
        rc = sqlite3_bind_text64(stmt_, index, NonNull(v.bytes()), v.bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Type::kBlob:
        rc = sqlite3_bind_blob64(stmt_, index, NonNull(v.bytes()), v.bytes().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return Fail(internal::LastError(*conn_, rc));
    ++index;
  }
  return Ok();
}

Result<bool> Stmt::Step() {
  if (auto err = conn_->ctx.Err()) return Fail(*err);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(internal::LastError(*conn_, rc));
}

void Stmt::Reset() { sqlite3_reset(stmt_); }

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<void> Stmt::CheckColumn(int col, int want_type, std::string_view want) const {
  int count = sqlite3_column_count(stmt_);
  // SQLite numbers columns from 0, unlike parameters: with 3 columns, 2 passes and 3 fails.
  if (col < 0 || col >= count) return Failf("scan column {}: out of range of {} columns", col, count);
  int type = sqlite3_column_type(stmt_, col);
  if (type == want_type) return Ok();
  // Text and blob are both bytes; either reads as the other.
  bool bytes = want_type == SQLITE_TEXT || want_type == SQLITE_BLOB;
  if (bytes && (type == SQLITE_TEXT || type == SQLITE_BLOB)) return Ok();
  return Failf("scan column {}: want {}, got {}", sqlite3_column_name(stmt_, col), want, TypeName(type));
}

Result<int64_t> Stmt::Int64(int col) const {
  VIRA_CHECK(CheckColumn(col, SQLITE_INTEGER, "integer"));
  return sqlite3_column_int64(stmt_, col);
}

Result<std::string> Stmt::Text(int col) const {
  VIRA_CHECK(CheckColumn(col, SQLITE_TEXT, "text"));
  const void* data = sqlite3_column_blob(stmt_, col);
  size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
  // SQLite gives a null pointer for a zero-length blob, so the pointer is used only when there are
  // bytes.
  if (size == 0) return std::string();
  return std::string(static_cast<const char*>(data), size);
}

Result<std::optional<std::string>> Stmt::OptionalText(int col) const {
  // Only a column in range that holds NULL gives the empty optional. A bad index falls through to
  // Text, which reports it, and a stored empty text comes back as a present, empty string.
  if (col >= 0 && col < ColumnCount() && IsNull(col)) return std::optional<std::string>();
  VIRA_TRY(std::string text, Text(col));
  return std::optional<std::string>(std::move(text));
}

Result<std::vector<unsigned char>> Stmt::Blob(int col) const {
  VIRA_CHECK(CheckColumn(col, SQLITE_BLOB, "blob"));
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
  size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
  if (size == 0) return std::vector<unsigned char>();
  return std::vector<unsigned char>(data, data + size);
}

}  // namespace vira::database
