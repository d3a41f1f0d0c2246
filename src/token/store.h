// The token store over the service's database.
//
// The tokens table holds each token's SHA-256 (for Authenticate, which never
// needs more) and, while the token is active, its secret sealed under a key
// kept in a private file beside the database (vira.key, made by the first
// Create), so that Reveal can show it again while a copy of the database alone
// reveals nothing. Revoke erases the sealed secret.
//
// The store holds no lock of its own: the database serialises. Create and
// Revoke run in "BEGIN IMMEDIATE" transactions, so their checks and writes are
// atomic against every other writer, in this process or another.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "database/database.h"
#include "database/generation_cache.h"
#include "token/token.h"

namespace vira::token {

class Store {
 public:
  struct Options {
    // The clock; the system clock when empty.
    std::function<SystemTime()> now;
    // The key that seals secrets; vira.key in the database's directory when empty.
    std::string secret_key_path;
  };

  // Borrows db, which must outlive the store.
  explicit Store(database::DB& db, Options options = {});

  // A new token. The first Create makes the key file; while it is missing
  // and an active token holds a sealed secret, Create refuses rather than
  // make a key that opens none of them. Errors: those of ValidateName,
  // "invalid token permission: must be deploy or admin", ErrFirstTokenNotAdmin
  // (while the table is empty, revoked tokens included), ErrTokenNameExists
  // (revoked names stay taken), the key file's errors, "token secret key %s
  // is missing but %d tokens hold secrets sealed under it; restore it from
  // the backup of the data directory" ("1 token holds a secret" for one),
  // "count sealed token secrets: %w", "acquire database connection: %w",
  // "begin token transaction: %w", "count tokens: %w", "check token name:
  // %w", "insert token: %w", "commit token transaction: %w".
  Result<Created> Create(const Context& ctx, std::string_view name, const Permission& permission) const;

  // Every token, newest first (ties by ID, descending). Errors: "list tokens:
  // %w", and for a row it cannot read "token %s has invalid permission",
  // "token %s has invalid creation time: %w", "token %s has invalid
  // revocation time: %w".
  Result<std::vector<Token>> List(const Context& ctx) const;

  // The active token whose secret this is. ErrInvalidTokenSecret for a text
  // of the wrong shape (without a query), ErrTokenInvalidOrRevoked when no
  // active token has it.
  Result<Token> Authenticate(const Context& ctx, std::string_view secret) const;

  // The token named by identifier (its ID, else its name) with its secret.
  // ErrTokenNotFound, ErrTokenRevoked, the key file's errors, "token %s has an
  // unreadable secret: %w".
  Result<Revealed> Reveal(const Context& ctx, std::string_view identifier) const;

  // Revokes the token named by identifier (its ID, else its name) and erases
  // its secret. ErrTokenNotFound, ErrTokenRevoked (revoked_at is kept),
  // "acquire database connection: %w", "begin token transaction: %w",
  // "revoke token: %w", "commit token transaction: %w".
  Result<Token> Revoke(const Context& ctx, std::string_view identifier) const;

 private:
  SystemTime Now() const;

  database::DB* db_;
  std::function<SystemTime()> now_;
  std::string key_path_;
  // The tokens Authenticate found, so that most requests authenticate
  // without a turn on the one connection. Shared by copies of the store,
  // which borrow the same database.
  std::shared_ptr<database::GenerationCache<Digest, Token>> auth_cache_;
};

inline Store NewStore(database::DB& db, Store::Options options = {}) { return Store(db, std::move(options)); }

}  // namespace vira::token
