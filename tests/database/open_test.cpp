// Opening, the schema of a new database, and the checks of the history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "database/database.h"
#include "database/internal/dsn.h"
#include "database/internal/migrate.h"
#include "testing/temp_dir.h"

namespace vira::database {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vira::testing::ModeOf;
using vira::testing::ScopedUmask;
using vira::testing::TempDir;

// No case here depends on a deadline or on cancellation, so one background context serves every
// call.
const Context kBg = Context::Background();

// EXPECT rather than ASSERT, because ASSERT only compiles in functions that return void. A failed
// open is recorded and gives null, so callers assert on the pointer before they use it.
std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = Open(kBg, path);
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// Every row of a query whose columns are all texts (use quote() or CAST for
// other types), each row's columns joined by "|".
std::vector<std::string> TextRows(DB& db, std::string_view sql) {
  std::vector<std::string> out;
  auto rows = db.Query(kBg, sql);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  for (;;) {
    // An error and the end of the rows both leave the loop, but only the error fails the test. The
    // rows read so far are still returned.
    auto next = rows->Next();
    EXPECT_TRUE(next) << next.error().message();
    if (!next || !*next) break;
    std::string line;
    for (int i = 0; i < (*rows)->ColumnCount(); ++i) {
      auto text = (*rows)->Text(i);
      EXPECT_TRUE(text) << text.error().message();
      // A column that can't be read as text is written as "?", so the others keep their place: a
      // bad second column of three gives "1|?|x".
      line += (i ? "|" : "") + text.value_or("?");
    }
    out.push_back(line);
  }
  return out;
}

TEST(Open, NewDatabaseHasTheCoreSchemaAndOneHistoryRow) {
  // The expected modes are the same under every mask, so privacy must not depend on the caller's
  // umask. Each pass takes a fresh directory, since an existing file would keep its mode and its
  // schema.
  for (mode_t mask : vira::testing::kUmasks) {
    SCOPED_TRACE(mask);
    ScopedUmask umask(mask);
    TempDir tmp;
    const std::string path = tmp / "vira.db";
    auto db = MustOpen(path);
    ASSERT_TRUE(db);

    // Checked while db is still open: SQLite normally deletes both sidecars when the last
    // connection closes.
    if (vira::testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(path), 0600);
      // The write-ahead log holds the same rows as the file, so it must be as private.
      for (const char* sidecar : {"-wal", "-shm"}) EXPECT_EQ(ModeOf(path + sidecar), 0600) << sidecar;
    }

    auto history = TextRows(*db, "SELECT CAST(version AS TEXT), name, applied_at FROM schema_migrations");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_THAT(history[0], StartsWith("1|core schema|"));
    // applied_at is the last column, so the text after the last bar is the timestamp, which has to
    // parse as RFC 3339 in UTC.
    EXPECT_TRUE(ParseRFC3339UTC(history[0].substr(history[0].rfind('|') + 1))) << history[0];

    EXPECT_THAT(TextRows(*db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), ElementsAre("1"));
    // Foreign key enforcement is a setting of the connection, not of the file, so this shows what
    // Open did to this very handle. The WAL mode read next is stored in the file.
    EXPECT_THAT(TextRows(*db, "SELECT CAST(foreign_keys AS TEXT) FROM pragma_foreign_keys"), ElementsAre("1"));
    EXPECT_THAT(TextRows(*db, "SELECT journal_mode FROM pragma_journal_mode"), ElementsAre("wal"));

    // The name filter drops SQLite's own entries, such as the automatic indexes behind UNIQUE and
    // text primary keys. Sorting by type first puts the index before the tables.
    EXPECT_THAT(
        TextRows(*db,
                 "SELECT type || ' ' || name FROM sqlite_schema "
                 "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"),
        ElementsAre("index releases_created_at_idx", "table releases", "table schema_migrations", "table tokens"));
    // name|type|notnull|pk, in column order.
    auto columns = [&](const char* table) {
      // "notnull" is quoted because NOTNULL is an SQL operator in SQLite. pk is the column's
      // position within the primary key counted from 1, and 0 outside it, so "id|TEXT|0|1" is a
      // key column declared without NOT NULL.
      return TextRows(*db, std::string("SELECT name, type, CAST(\"notnull\" AS TEXT), CAST(pk AS TEXT) "
                                       "FROM pragma_table_info('") +
                               table + "') ORDER BY cid");
    };
    EXPECT_THAT(columns("schema_migrations"),
                ElementsAre("version|INTEGER|0|1", "name|TEXT|1|0", "applied_at|TEXT|1|0"));
    EXPECT_THAT(columns("tokens"),
                ElementsAre("id|TEXT|0|1", "name|TEXT|1|0", "permission|TEXT|1|0", "token_hash|BLOB|1|0",
                            "token_plaintext|TEXT|0|0", "created_at|TEXT|1|0", "revoked_at|TEXT|0|0"));
    EXPECT_THAT(columns("releases"),
                ElementsAre("id|TEXT|0|1", "created_at|TEXT|1|0", "blog_commit|TEXT|1|0", "theme_commits|TEXT|1|0",
                            "raz_version|TEXT|1|0", "vira_version|TEXT|1|0", "token_name|TEXT|1|0",
                            "build_duration_ms|INTEGER|1|0", "dirty|INTEGER|1|0", "dirty_sources|TEXT|1|0",
                            "manifest_sha256|TEXT|1|0", "manifest_size|INTEGER|1|0", "archive_sha256|TEXT|1|0",
                            "archive_size|INTEGER|1|0"));
    // Unique columns of tokens (besides the key), and the release index's order.
    EXPECT_THAT(TextRows(*db,
                         "SELECT ii.name FROM pragma_index_list('tokens') il, pragma_index_info(il.name) ii "
                         "WHERE il.\"unique\" AND il.origin = 'u' ORDER BY ii.name"),
                ElementsAre("name", "token_hash"));
    // index_xinfo also lists the rowid that SQLite appends to the index, and "WHERE key" leaves it
    // out. A 1 after the name means descending, so the index runs from the newest release, with
    // ties broken by the highest id.
    EXPECT_THAT(TextRows(*db,
                         "SELECT name || ' ' || CAST(\"desc\" AS TEXT) "
                         "FROM pragma_index_xinfo('releases_created_at_idx') WHERE key ORDER BY seqno"),
                ElementsAre("created_at 1", "id 1"));
  }
}

TEST(Open, OpeningAgainChangesNothing) {
  TempDir tmp;
  const std::string path = tmp / "vira.db";
  std::vector<std::string> before;
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    // applied_at is part of the comparison, so a history row rewritten with a new time can show up
    // as well as an added one.
    before = TextRows(*db, "SELECT CAST(version AS TEXT), name, applied_at FROM schema_migrations");
    ASSERT_TRUE(db->Close());
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(TextRows(*db, "SELECT CAST(version AS TEXT), name, applied_at FROM schema_migrations"), before);
  EXPECT_THAT(TextRows(*db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), ElementsAre("1"));
}

TEST(Open, RefusesBrokenHistoriesBeforeAnyChange) {
  struct Case {
    const char* name;
    std::vector<int> versions;
    std::string message;
  };
  // Versions must run 1, 2, 3 without holes, and that is reported before the check for a newer
  // schema: {1, 3} and {2} both go past the supported version 1, yet both get the contiguity
  // message. Only {1, 2}, which has no hole, reaches the "newer" message.
  const Case cases[] = {
      {"gap", {1, 3}, "database migration history is not contiguous: found version 3, want 2"},
      {"starts late", {2}, "database migration history is not contiguous: found version 2, want 1"},
      {"newer", {1, 2}, "database schema version 2 is newer than supported version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "vira.db";
    {
      // Connect opens the file without migrating it, so the history can be planted by hand. The
      // block closes this handle before Open looks at the file.
      auto db = Connect(kBg, path);
      ASSERT_TRUE(db) << db.error().message();
      ASSERT_TRUE((*db)->Exec(kBg,
                              "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, "
                              "name TEXT NOT NULL, applied_at TEXT NOT NULL)"));
      for (int v : c.versions)
        ASSERT_TRUE((*db)->Exec(kBg, "INSERT INTO schema_migrations VALUES (?, 'x', '2026-01-01T00:00:00Z')", {v}));
    }
    auto db = Open(kBg, path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), c.message);

    // Open would refuse again, so Connect is used to look inside. Finding the planted table alone
    // shows that no core table was created before the refusal.
    auto again = Connect(kBg, path);
    ASSERT_TRUE(again);
    EXPECT_THAT(TextRows(**again, "SELECT name FROM sqlite_schema ORDER BY name"), ElementsAre("schema_migrations"));
  }
}

// An absolute path's start on this system: Windows wants a drive.
#ifdef _WIN32
constexpr char kRoot[] = "C:/";
#else
constexpr char kRoot[] = "/";
#endif

TEST(Open, PathErrors) {
  struct Case {
    std::string path;
    std::string message;
  };
  // With the system's own root, the path with a leading space fails because of that space and not
  // for want of a drive on Windows.
  const std::string root = kRoot;
  // U+3000, the ideographic space, counts as blank like a tab. Blanks only decide whether a path
  // is empty; they are not trimmed, so a space before the root makes the path relative. The last
  // case passes these checks and gets SQLite's own error for the missing directories.
  const Case cases[] = {
      {"", "database path is required"},
      {" \t\u3000", "database path is required"},
      {"vira.db", "database path must be absolute"},
      {" " + root + "tmp/vira.db", "database path must be absolute"},
      {root + "nonexistent-vira-dir/sub/vira.db", "open sqlite database: unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto db = Open(kBg, c.path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), c.message);
  }
}

TEST(Open, SchemaRefusesBadTokenRows) {
  TempDir tmp;
  auto db = MustOpen(tmp / "vira.db");
  ASSERT_TRUE(db);
  const std::vector<unsigned char> hash32(32, 7), hash31(31, 7);
  struct Case {
    const char* name;
    std::vector<unsigned char> hash;
    const char* permission;
    std::optional<std::string> plaintext;
    std::optional<std::string> revoked_at;
    bool accepted;
  };
  // All rows go into one database, so order matters: "same hash" is refused only because "active"
  // stored hash32 first. The other 32-byte hashes have fill bytes of their own, 8 to 11, so that a
  // refusal comes from the rule under test and not from a duplicate. An accepted row has a 32-byte
  // hash, a permission in exact lower case, and either a plaintext or a revocation time, not both.
  const Case cases[] = {
      {"active", hash32, "admin", "secret", std::nullopt, true},
      {"revoked", std::vector<unsigned char>(32, 8), "deploy", std::nullopt, "2026-01-01T00:00:00Z", true},
      {"31-byte hash", hash31, "deploy", "secret", std::nullopt, false},
      {"other permission", std::vector<unsigned char>(32, 9), "Admin", "secret", std::nullopt, false},
      {"revoked with plaintext", std::vector<unsigned char>(32, 10), "deploy", "secret", "2026-01-01T00:00:00Z", false},
      {"active without plaintext", std::vector<unsigned char>(32, 11), "deploy", std::nullopt, std::nullopt, false},
      {"same hash", hash32, "deploy", "secret", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same fresh value serves as id and name, which are both unique, so neither can cause a
    // clash.
    std::string id = "tok_" + std::to_string(++n);
    auto r = db->Exec(kBg,
                      "INSERT INTO tokens (id, name, permission, token_hash, token_plaintext, created_at, revoked_at) "
                      "VALUES (?, ?, ?, ?, ?, '2026-01-01T00:00:00Z', ?)",
                      {id, id, c.permission, c.hash, c.plaintext, c.revoked_at});
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message());
    // Requiring a constraint error keeps a mistake in the INSERT itself from passing as a refusal.
    if (!r) {
      EXPECT_TRUE(IsConstraint(r.error())) << r.error().message();
    }
  }
}

TEST(Open, ConnectionStringEncodesThePath) {
  struct Case {
    std::string path;
    std::string uri;
  };
  // Escaping works byte by byte with upper-case hex: the two UTF-8 bytes of the accented letter
  // become "%C3%A9", and "c%d" becomes "c%25d", so decoding gives the path back unchanged.
  const Case cases[] = {
      {"/var/lib/vira/vira.db", "file:///var/lib/vira/vira.db"}, {"/a b/c%d#e?f", "file:///a%20b/c%25d%23e%3Ff"},
      {"/x-_.~$&+,:;=@/y", "file:///x-_.~$&+,:;=@/y"},           {"/caf\xc3\xa9/\"q\"", "file:///caf%C3%A9/%22q%22"},
#ifdef _WIN32
      {"C:\\data\\vira.db", "file:///C:/data/vira.db"},  // the separator of Windows
#else
      {"/back\\slash", "file:///back%5Cslash"},  // a file-name byte here, not a separator
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    internal::DSN dsn = internal::sqliteDSN(c.path);
    EXPECT_EQ(dsn.uri, c.uri);
    // ElementsAre checks the order too: the busy timeout is in force before the switch to WAL,
    // which may need a lock on the file.
    EXPECT_THAT(dsn.pragmas,
                ElementsAre("PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = 1", "PRAGMA journal_mode = WAL"));
  }

  // Characters that mean something in a URI still name the exact file
  // (Windows allows no "?" in a name).
#ifdef _WIN32
  const std::string name = "a b%20#c&d=e";
#else
  const std::string name = "a b%20#c?d";
#endif
  TempDir tmp;
  const std::string dir = tmp / name;
  ASSERT_TRUE(std::filesystem::create_directory(vira::testing::FsPath(dir)));
  ASSERT_TRUE(MustOpen(dir + "/vira.db"));
  if (vira::testing::kHostHasModes) {
    EXPECT_EQ(ModeOf(dir + "/vira.db"), 0600);
  }
  // Without escaping, the URI would end at "#" and "%20" would decode to a space, leaving a stray
  // file "a b " next to the directory.
  EXPECT_THAT(vira::testing::ListDir(tmp.path()), ElementsAre(name));
}

TEST(Migrate, EachMigrationIsAllOrNothing) {
  static constexpr std::string_view kFirst[] = {"CREATE TABLE one (x)"};
  // The second statement collides with the table from migration 1, so the failure comes after
  // "two" was already created, and the rollback has something to undo.
  static constexpr std::string_view kBroken[] = {"CREATE TABLE two (x)", "CREATE TABLE one (y)"};
  // Creating "two" succeeds only if the failed run left no such table behind.
  static constexpr std::string_view kFixed[] = {"CREATE TABLE two (x)"};
  const internal::Migration broken[] = {{1, "first", kFirst}, {2, "second", kBroken}};
  const internal::Migration fixed[] = {{1, "first", kFirst}, {2, "second", kFixed}};
  const internal::Migration gap[] = {{1, "first", kFirst}, {3, "third", kFixed}};

  TempDir tmp;
  auto db = Connect(kBg, tmp / "vira.db");
  ASSERT_TRUE(db);
  auto r = internal::migrateWith(kBg, **db, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "apply migration 2 (second): table one already exists");
  // Migration 1 stays; nothing of migration 2 does.
  EXPECT_THAT(TextRows(**db, "SELECT name FROM sqlite_schema ORDER BY name"), ElementsAre("one", "schema_migrations"));
  // user_version moves together with its migration, so the failed one leaves it at 1.
  EXPECT_THAT(TextRows(**db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), ElementsAre("1"));

  // The next run picks up at version 2.
  ASSERT_TRUE(internal::migrateWith(kBg, **db, fixed));
  EXPECT_THAT(TextRows(**db, "SELECT CAST(version AS TEXT) || ' ' || name FROM schema_migrations ORDER BY version"),
              ElementsAre("1 first", "2 second"));
  EXPECT_THAT(TextRows(**db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), ElementsAre("2"));

  // An empty database has no history to object to, so the error can only come from the list of
  // migrations, which jumps from 1 to 3.
  TempDir other;
  auto fresh = Connect(kBg, other / "vira.db");
  ASSERT_TRUE(fresh);
  r = internal::migrateWith(kBg, **fresh, gap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database migration sequence is not contiguous at version 3");
}

}  // namespace
}  // namespace vira::database
