#include "token/store.h"

#include <chrono>
#include <optional>

#include "base/encoding.h"
#include "base/path.h"
#include "base/syserror.h"
#include "token/internal/sealed_secret.h"

namespace vira::token {

namespace {

using database::Conn;
using database::Stmt;

constexpr std::string_view kColumns = "id, name, permission, created_at, revoked_at";

// A token row as read, with the sealed secret when it was asked for.
struct Row {
  Token token;
  std::optional<std::string> sealed;
};

Result<SystemTime> parseTime(std::string_view text) {
  if (auto t = ParseRFC3339UTC(text)) return *t;
  return Failf("parsing time {}: not RFC 3339 UTC with whole seconds", Quote(text));
}

// Reads the five columns of kColumns, in order, from the current row.
Result<Token> scanToken(const Stmt& row) {
  VIRA_TRY(std::string id, row.Text(0));
  VIRA_TRY(std::string name, row.Text(1));
  VIRA_TRY(std::string permission, row.Text(2));
  VIRA_TRY(std::string created_at, row.Text(3));
  VIRA_TRY(std::optional<std::string> revoked_at, row.OptionalText(4));
  Token token{std::move(id), std::move(name), Permission(std::move(permission)), {}, std::nullopt};
  if (!token.Permission.Valid()) return Failf("token {} has invalid permission", token.ID);
  auto created = parseTime(created_at);
  if (!created) return Failf("token {} has invalid creation time: {}", token.ID, created.error());
  token.CreatedAt = *created;
  if (revoked_at) {
    auto revoked = parseTime(*revoked_at);
    if (!revoked) return Failf("token {} has invalid revocation time: {}", token.ID, revoked.error());
    token.RevokedAt = *revoked;
  }
  return token;
}

// The token whose ID is identifier, else the one whose name is; the second
// query runs only after the first has finished, on the same lease.
Result<std::optional<Row>> resolveTokenRow(Conn& conn, std::string_view identifier, bool with_sealed) {
  std::string columns(kColumns);
  if (with_sealed) columns += ", token_plaintext";
  for (std::string_view key : {"id", "name"}) {
    VIRA_TRY(Stmt stmt,
             conn.Query(fmt::format("SELECT {} FROM tokens WHERE {} = ? LIMIT 1", columns, key), {identifier}));
    VIRA_TRY(bool found, stmt.Step());
    if (!found) continue;
    VIRA_TRY(Token token, scanToken(stmt));
    Row row{std::move(token), std::nullopt};
    if (with_sealed) {
      VIRA_TRY(row.sealed, stmt.OptionalText(5));
    }
    return std::optional<Row>(std::move(row));
  }
  return std::optional<Row>();
}

Result<int64_t> countTokens(Conn& conn, std::string_view sql, database::Args args) {
  VIRA_TRY(Stmt stmt, conn.Query(sql, args));
  VIRA_TRY(bool found, stmt.Step());
  if (!found) return Fail(Error("no row"));
  return stmt.Int64(0);
}

// Runs work inside "BEGIN IMMEDIATE" ... "COMMIT" on a lease of its own; any
// way out without a commit rolls back (even when ctx has been cancelled).
Result<void> withImmediateTransaction(database::DB& db, const Context& ctx,
                                      const std::function<Result<void>(Conn&)>& work) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Failf("acquire database connection: {}", conn.error());
  auto tx = conn->BeginImmediate();
  if (!tx) return Failf("begin token transaction: {}", tx.error());
  VIRA_CHECK(work(*conn));
  if (auto r = tx->Commit(); !r) return Failf("commit token transaction: {}", r.error());
  return Ok();
}

// The key to seal a new secret under, made when there is none yet. A new key
// would open none of the secrets already sealed, after which no key reveals
// every token: while any active token holds one, the missing key has to be
// restored instead.
Result<AeadKey> loadKeyForCreate(database::DB& db, const Context& ctx, const std::string& key_path) {
  auto key = internal::loadSecretKey(key_path);
  if (key || !IsNotExist(key.error())) return key;
  int64_t sealed = 0;
  {
    auto conn = db.Acquire(ctx);
    if (!conn) return Failf("count sealed token secrets: {}", conn.error());
    auto counted = countTokens(*conn,
                               "SELECT COUNT(*) FROM tokens WHERE revoked_at IS NULL AND "
                               "token_plaintext IS NOT NULL AND token_plaintext <> ''",
                               {});
    if (!counted) return Failf("count sealed token secrets: {}", counted.error());
    sealed = *counted;
  }
  if (sealed > 0) {
    // Another process may have made the first key and sealed its token under
    // it since the load above: every create makes or loads the key before
    // it inserts its row, so a row seen here means its key is there now,
    // unless the key really is lost.
    if (auto made_meanwhile = internal::loadSecretKey(key_path); made_meanwhile || !IsNotExist(made_meanwhile.error()))
      return made_meanwhile;
    const std::string holders = sealed == 1 ? "1 token holds a secret" : fmt::format("{} tokens hold secrets", sealed);
    return Failf(
        "token secret key {} is missing but {} sealed under it; restore it from the backup of the data directory",
        key_path, holders);
  }
  return internal::loadOrCreateSecretKey(key_path);
}

}  // namespace

Store::Store(database::DB& db, Options options)
    : db_(&db),
      now_(std::move(options.now)),
      key_path_(std::move(options.secret_key_path)),
      // Far more tokens than a service has.
      auth_cache_(std::make_shared<database::GenerationCache<Digest, Token>>(1024)) {
  if (key_path_.empty()) key_path_ = JoinPath(DirPath(db.Path()), internal::kSecretKeyFileName);
}

SystemTime Store::Now() const {
  SystemTime t = now_ ? now_() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(t);
}

Result<Created> Store::Create(const Context& ctx, std::string_view name, const Permission& permission) const {
  VIRA_CHECK(ValidateName(name));
  if (!permission.Valid()) return Failf("{}: must be deploy or admin", ErrInvalidTokenPermission);
  VIRA_TRY(std::string id, GenerateID());
  VIRA_TRY(std::string secret, GenerateSecret());
  const Digest hash = HashSecret(secret);
  const SystemTime created_at = Now();
  VIRA_TRY(AeadKey key, loadKeyForCreate(*db_, ctx, key_path_));
  VIRA_TRY(std::string sealed, internal::sealSecret(key, id, secret));

  VIRA_CHECK(withImmediateTransaction(*db_, ctx, [&](Conn& conn) -> Result<void> {
    auto total = countTokens(conn, "SELECT COUNT(*) FROM tokens", {});
    if (!total) return Failf("count tokens: {}", total.error());
    // Revoked tokens count: only the very first token ever must be an admin.
    if (*total == 0 && permission != kAdmin) return Fail(ErrFirstTokenNotAdmin);
    auto same_name = countTokens(conn, "SELECT COUNT(*) FROM tokens WHERE name = ?", {name});
    if (!same_name) return Failf("check token name: {}", same_name.error());
    if (*same_name > 0) return Fail(ErrTokenNameExists);
    auto inserted = conn.Exec(
        "INSERT INTO tokens (id, name, permission, token_hash, token_plaintext, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, name, permission.text(), hash, sealed, FormatRFC3339UTC(created_at)});
    if (!inserted) return Failf("insert token: {}", inserted.error());
    return Ok();
  }));
  return Created{Token{id, std::string(name), permission, created_at, std::nullopt}, std::move(secret)};
}

Result<std::vector<Token>> Store::List(const Context& ctx) const {
  auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM tokens ORDER BY created_at DESC, id DESC", kColumns));
  if (!rows) return Failf("list tokens: {}", rows.error());
  std::vector<Token> tokens;
  for (;;) {
    auto next = rows->Next();
    if (!next) return Failf("list tokens: {}", next.error());
    if (!*next) return tokens;
    VIRA_TRY(Token token, scanToken(**rows));
    tokens.push_back(std::move(token));
  }
}

Result<Token> Store::Authenticate(const Context& ctx, std::string_view secret) const {
  if (!ValidSecretFormat(secret)) return Fail(ErrInvalidTokenSecret);
  const Digest hash = HashSecret(secret);
  // Read before the lookup: a change that lands during it starts a newer
  // generation, and what the lookup found is never kept past it.
  const uint64_t generation = db_->ChangeGeneration();
  if (auto cached = auth_cache_->Find(generation, hash)) return *cached;
  VIRA_TRY(database::Rows rows,
           db_->Query(
               ctx, fmt::format("SELECT {} FROM tokens WHERE token_hash = ? AND revoked_at IS NULL LIMIT 1", kColumns),
               {hash}));
  VIRA_TRY(bool found, rows.Next());
  if (!found) return Fail(ErrTokenInvalidOrRevoked);
  VIRA_TRY(Token token, scanToken(*rows));
  auth_cache_->Put(generation, hash, token);
  return token;
}

Result<Revealed> Store::Reveal(const Context& ctx, std::string_view identifier) const {
  std::optional<Row> row;
  {
    VIRA_TRY(Conn conn, db_->Acquire(ctx));
    VIRA_TRY(row, resolveTokenRow(conn, identifier, true));
  }
  if (!row) return Fail(ErrTokenNotFound);
  if (row->token.IsRevoked() || !row->sealed || row->sealed->empty()) return Fail(ErrTokenRevoked);
  // The table's layout keeps an active token's secret as text, and a
  // database written that way (by an older vira, or restored from one) holds
  // plain secrets. They are read as they are; only new ones are sealed.
  if (!internal::isSealed(*row->sealed) && ValidSecretFormat(*row->sealed))
    return Revealed{std::move(row->token), std::move(*row->sealed)};
  VIRA_TRY(AeadKey key, internal::loadSecretKey(key_path_));
  VIRA_TRY(std::string secret, internal::openSecret(key, row->token.ID, *row->sealed));
  return Revealed{std::move(row->token), std::move(secret)};
}

Result<Token> Store::Revoke(const Context& ctx, std::string_view identifier) const {
  Token revoked;
  VIRA_CHECK(withImmediateTransaction(*db_, ctx, [&](Conn& conn) -> Result<void> {
    VIRA_TRY(std::optional<Row> row, resolveTokenRow(conn, identifier, false));
    if (!row) return Fail(ErrTokenNotFound);
    if (row->token.IsRevoked()) return Fail(ErrTokenRevoked);
    const SystemTime at = Now();
    auto changed =
        conn.Exec("UPDATE tokens SET token_plaintext = NULL, revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                  {FormatRFC3339UTC(at), row->token.ID});
    if (!changed) return Failf("revoke token: {}", changed.error());
    if (*changed != 1) return Fail(ErrTokenRevoked);
    revoked = std::move(row->token);
    revoked.RevokedAt = at;
    return Ok();
  }));
  return revoked;
}

}  // namespace vira::token
