/*
 * Stores release records as rows of a SQLite table and reads them back, decoding the JSON text
 * columns and the creation time on the way. Whether a release is a preview is not a column: it is
 * a mark in a second table that may not exist yet, so readers look for that table first and
 * writers of a mark create it. Where a row and its mark change together, one immediate transaction
 * covers both. The listing of all releases is cached under the database's change generation and
 * shared between callers and copies of the object.
 */
#include "release/repository.h"

#include <boost/json.hpp>

#include <optional>
#include <regex>
#include <set>

#include "base/timefmt.h"
#include "database/database.h"

namespace vira::release {

namespace {

namespace json = boost::json;

// scanRelease reads these columns by position, 0 for id to 13 for archive_size, so a change of
// order or number here has to be made there too.
constexpr std::string_view kColumns =
    "id, created_at, blog_commit, theme_commits, raz_version, vira_version, token_name, build_duration_ms, "
    "dirty, dirty_sources, manifest_sha256, manifest_size, archive_sha256, archive_size";

// RFC 3339 as written by any writer: fraction and offset allowed.
std::optional<SystemTime> ParseRFC3339(const std::string& text) {
  // The form this service writes itself, without the cost of a regex match
  // (which was a quarter of the work of listing releases).
  if (auto t = ParseRFC3339UTC(text)) return t;
  // Static, so the pattern is compiled once. Groups 1 to 6 hold date and time, 7 the fraction with
  // its dot, 8 a Z, and 9 to 11 the sign, hours and minutes of an offset.
  static const std::regex kForm(
      R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) return std::nullopt;
  auto base = ParseRFC3339UTC(m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "T" + m[4].str() + ":" + m[5].str() +
                              ":" + m[6].str() + "Z");
  if (!base) return std::nullopt;
  SystemTime t = *base;
  if (m[7].matched) {
    std::string digits = m[7].str().substr(1);
    // Padded on the right to nine digits, so the number counts nanoseconds: .25 becomes 250000000,
    // a quarter of a second. The pattern allows at most nine digits, so none is cut off.
    digits.resize(9, '0');
    t += std::chrono::nanoseconds(std::stoll(digits));
  }
  if (!m[8].matched) {
    int hh = std::stoi(m[10].str()), mm = std::stoi(m[11].str());
    if (hh > 23 || mm > 59) return std::nullopt;
    auto offset = std::chrono::minutes(hh * 60 + mm);
    // An offset is how far local time is ahead of UTC, so it is taken off: 12:00:00+02:00 is 10:00
    // UTC, and 12:00:00-02:00 is 14:00 UTC.
    t += m[9].str() == "-" ? offset : -offset;
  }
  return t;
}

// Uses the error_code overload, so malformed text comes back as an error result and not as an
// exception.
Result<json::value> ParseJSON(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(Error(ec.message()));
  return v;
}

Result<std::map<std::string, std::string>> DecodeThemes(const std::string& text) {
  VIRA_TRY(json::value v, ParseJSON(text));
  std::map<std::string, std::string> out;
  // A JSON null counts as no themes, not as an error.
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(Error("theme commits must be a JSON object"));
  for (const auto& [key, value] : v.get_object()) {
    if (!value.is_string()) return Fail(Error("theme commit must be a JSON string"));
    out.emplace(std::string(key), std::string(value.get_string()));
  }
  return out;
}

Result<std::vector<std::string>> DecodeSources(const std::string& text) {
  VIRA_TRY(json::value v, ParseJSON(text));
  std::vector<std::string> out;
  // Create writes null for a release without dirty sources, and it comes back here as an empty
  // list.
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Error("dirty sources must be a JSON array"));
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return Fail(Error("dirty source must be a JSON string"));
    out.emplace_back(item.get_string());
  }
  return out;
}

// Reads the plain columns first, so that the ID is at hand for the messages about a creation time,
// themes or sources that cannot be decoded. One bad row fails the whole call, and with it a List.
Result<Release> scanRelease(const database::Stmt& row) {
  Release r;
  VIRA_TRY(r.ID, row.Text(0));
  VIRA_TRY(std::string created, row.Text(1));
  VIRA_TRY(r.BlogCommit, row.Text(2));
  VIRA_TRY(std::string themes, row.Text(3));
  VIRA_TRY(r.RAZVersion, row.Text(4));
  VIRA_TRY(r.VIRAVersion, row.Text(5));
  VIRA_TRY(r.TokenName, row.Text(6));
  VIRA_TRY(r.BuildDurationMS, row.Int64(7));
  VIRA_TRY(int64_t dirty, row.Int64(8));
  VIRA_TRY(std::string sources, row.Text(9));
  VIRA_TRY(r.ManifestSHA256, row.Text(10));
  VIRA_TRY(r.ManifestSize, row.Int64(11));
  VIRA_TRY(r.ArchiveSHA256, row.Text(12));
  VIRA_TRY(r.ArchiveSize, row.Int64(13));

  auto created_at = ParseRFC3339(created);
  if (!created_at)
    return Failf("release {} has invalid creation time: {}", r.ID,
                 Error("parsing time " + created + " as RFC 3339 failed"));
  r.CreatedAt = *created_at;
  auto theme_map = DecodeThemes(themes);
  if (!theme_map) return Failf("release {} has invalid theme metadata: {}", r.ID, theme_map.error());
  r.ThemeCommits = std::move(*theme_map);
  auto source_list = DecodeSources(sources);
  if (!source_list) return Failf("release {} has invalid dirty sources: {}", r.ID, source_list.error());
  r.DirtySources = std::move(*source_list);
  // Create writes 1 or 0; a stored value other than 1 reads as not dirty.
  r.Dirty = dirty == 1;
  return r;
}

// Previews are listed in a table of their own, made by the first preview: a
// service that never publishes one keeps exactly the schema it had, which
// every earlier version of this program opens. A release without a row there
// has been live (or was published to go live at once).
constexpr std::string_view kPreviewTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'release_previews'";
constexpr std::string_view kCreatePreviewTable =
    "CREATE TABLE IF NOT EXISTS release_previews (id TEXT PRIMARY KEY REFERENCES releases (id))";

Result<bool> previewTableExists(database::Conn& conn) {
  VIRA_TRY(database::Stmt stmt, conn.Query(kPreviewTableExists));
  return stmt.Step();
}

// The IDs of the releases that are previews.
Result<std::set<std::string>> previewIDs(database::Conn& conn) {
  std::set<std::string> ids;
  VIRA_TRY(bool exists, previewTableExists(conn));
  // Without the table there are no previews, and the query below would fail on the missing name.
  if (!exists) return ids;
  VIRA_TRY(database::Stmt stmt, conn.Query("SELECT id FROM release_previews"));
  for (;;) {
    VIRA_TRY(bool more, stmt.Step());
    if (!more) return ids;
    VIRA_TRY(std::string id, stmt.Text(0));
    ids.insert(std::move(id));
  }
}

}  // namespace

Result<void> Repository::Create(const Context& ctx, const Release& r) const {
  json::object themes;
  for (const auto& [name, commit] : r.ThemeCommits) themes[name] = commit;
  std::string themes_text = json::serialize(themes);
  std::string sources_text = "null";
  if (!r.DirtySources.empty()) {
    json::array sources;
    for (const auto& s : r.DirtySources) sources.emplace_back(s);
    sources_text = json::serialize(sources);
  }
  std::string created = FormatRFC3339UTC(r.CreatedAt);
  auto insert = [&](database::Conn& conn) -> Result<void> {
    auto n = conn.Exec(
        "INSERT INTO releases ( id, created_at, blog_commit, theme_commits, raz_version, vira_version, token_name, "
        "build_duration_ms, dirty, dirty_sources, manifest_sha256, manifest_size, archive_sha256, archive_size ) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.ID, created, r.BlogCommit, themes_text, r.RAZVersion, r.VIRAVersion, r.TokenName, r.BuildDurationMS,
         r.Dirty ? 1 : 0, sources_text, r.ManifestSHA256, r.ManifestSize, r.ArchiveSHA256, r.ArchiveSize});
    if (!n) return Fail(n.error());
    return Ok();
  };
  // The steps run in a lambda so that an early return from the macros still passes through the one
  // place that adds the message prefix.
  auto inserted = [&]() -> Result<void> {
    VIRA_TRY(database::Conn conn, db_->Acquire(ctx));
    if (!r.Preview) return insert(conn);
    // The row and its preview mark go in together or not at all.
    VIRA_TRY(database::Tx tx, conn.BeginImmediate());
    // The table is made in the same transaction as the first mark. The release row goes in before
    // the mark because the mark references it.
    VIRA_CHECK(conn.Exec(kCreatePreviewTable));
    VIRA_CHECK(insert(conn));
    VIRA_CHECK(conn.Exec("INSERT INTO release_previews (id) VALUES (?)", {r.ID}));
    return tx.Commit();
  }();
  if (!inserted) return Failf("insert release: {}", inserted.error());
  return Ok();
}

Result<void> Repository::MarkLive(const Context& ctx, const std::string& id) const {
  auto marked = [&]() -> Result<void> {
    VIRA_TRY(database::Conn conn, db_->Acquire(ctx));
    VIRA_TRY(bool exists, previewTableExists(conn));
    // The number of deleted marks is not looked at: a release that is live already, or an unknown
    // ID, gives success too.
    if (exists) VIRA_CHECK(conn.Exec("DELETE FROM release_previews WHERE id = ?", {id}));
    return Ok();
  }();
  if (!marked) return Failf("mark release live: {}", marked.error());
  return Ok();
}

Result<void> Repository::MarkPreview(const Context& ctx, const std::string& id) const {
  auto marked = [&]() -> Result<void> {
    VIRA_TRY(database::Conn conn, db_->Acquire(ctx));
    VIRA_TRY(database::Tx tx, conn.BeginImmediate());
    VIRA_CHECK(conn.Exec(kCreatePreviewTable));
    // OR IGNORE makes marking a release that already is a preview succeed without a second row.
    VIRA_CHECK(conn.Exec("INSERT OR IGNORE INTO release_previews (id) VALUES (?)", {id}));
    return tx.Commit();
  }();
  if (!marked) return Failf("mark release as preview: {}", marked.error());
  return Ok();
}

Result<Release> Repository::Get(const Context& ctx, const std::string& id) const {
  VIRA_TRY(database::Conn conn, db_->Acquire(ctx));
  Release r;
  {
    // The block ends the statement before previewIDs runs its own queries on the same connection.
    VIRA_TRY(database::Stmt row, conn.Query(fmt::format("SELECT {} FROM releases WHERE id = ?", kColumns), {id}));
    VIRA_TRY(bool found, row.Step());
    if (!found) return Fail(ErrReleaseNotFound);
    VIRA_TRY(r, scanRelease(row));
  }
  VIRA_TRY(std::set<std::string> previews, previewIDs(conn));
  r.Preview = previews.contains(r.ID);
  return r;
}

Result<bool> Repository::Exists(const Context& ctx, const std::string& id) const {
  auto rows = db_->Query(ctx, "SELECT 1 FROM releases WHERE id = ? LIMIT 1", {id});
  if (!rows) return Failf("check release: {}", rows.error());
  auto found = rows->Next();
  if (!found) return Failf("check release: {}", found.error());
  return *found;
}

Repository::Repository(database::DB* db)
    : db_(db), listed_(std::make_shared<database::GenerationCache<int, Rows>>(1)) {}

Result<Repository::Rows> Repository::List(const Context& ctx) const {
  // Read before the query: a change during it starts a newer generation.
  const uint64_t generation = db_->ChangeGeneration();
  // There is one listing per generation, so the key is the constant 0. On a hit no connection is
  // acquired.
  if (auto kept = listed_->Find(generation, 0)) return std::move(*kept);
  auto conn = db_->Acquire(ctx);
  if (!conn) return Failf("list releases: {}", conn.error());
  auto rows = conn->Query(fmt::format("SELECT {} FROM releases ORDER BY created_at DESC, id DESC", kColumns));
  if (!rows) return Failf("list releases: {}", rows.error());
  std::vector<Release> out;
  for (;;) {
    auto more = rows->Step();
    if (!more) return Failf("list releases: {}", more.error());
    if (!*more) break;
    VIRA_TRY(Release r, scanRelease(*rows));
    out.push_back(std::move(r));
  }
  auto previews = previewIDs(*conn);
  if (!previews) return Failf("list releases: {}", previews.error());
  for (Release& r : out) r.Preview = previews->contains(r.ID);
  // Const from here on, as the same vector goes to the cache and to the callers.
  auto listing = std::make_shared<const std::vector<Release>>(std::move(out));
  listed_->Put(generation, 0, listing);
  return listing;
}

Result<void> Repository::Delete(const Context& ctx, const std::string& id) const {
  auto conn = db_->Acquire(ctx);
  if (!conn) return Failf("delete release: {}", conn.error());
  auto previews = previewTableExists(*conn);
  if (!previews) return Failf("delete release: {}", previews.error());
  // Without the table there is no mark to remove, so one statement does and no transaction is
  // needed.
  if (!*previews) {
    auto n = conn->Exec("DELETE FROM releases WHERE id = ?", {id});
    if (!n) return Failf("delete release: {}", n.error());
    if (*n == 0) return Fail(ErrReleaseNotFound);
    return Ok();
  }
  // The preview mark goes with its row, never before it: a release that
  // lost only its mark would count as one that has been live.
  auto deleted = [&]() -> Result<int64_t> {
    VIRA_TRY(database::Tx tx, conn->BeginImmediate());
    // The mark goes first because it references the row; both deletions take effect at the commit.
    VIRA_CHECK(conn->Exec("DELETE FROM release_previews WHERE id = ?", {id}));
    VIRA_TRY(int64_t n, conn->Exec("DELETE FROM releases WHERE id = ?", {id}));
    VIRA_CHECK(tx.Commit());
    return n;
  }();
  if (!deleted) return Failf("delete release: {}", deleted.error());
  // The count is that of release rows, so an ID without one gives ErrReleaseNotFound even if a
  // mark was deleted.
  if (*deleted == 0) return Fail(ErrReleaseNotFound);
  return Ok();
}

}  // namespace vira::release
