/*
 * Carries out token commands directly on a data directory's database. The four methods open it
 * through openStore, work through a token store built on it, and close it on return. Create can
 * also save the new plaintext to an env file: it checks that write before making the token and
 * tries to revoke the token if the write still fails. Function members of Service, where set,
 * replace the open, preflight, save and compensating revoke steps.
 */
#include "localtoken/service.h"

#include <chrono>

#include "base/syserror.h"
#include "config/env_token.h"
#include "database/database.h"
#include "platform/platform.h"
#include "rideroru/rideroru.h"
#include "token/store.h"

namespace vira::localtoken {

namespace {

// The compensating revoke ignores the caller's context, so it needs a time limit of its own.
constexpr auto kCompensationTimeout = std::chrono::seconds(5);

// The open database of a call; closed on every way out.
struct OpenStore {
  OpenStore() = default;
  // The declared destructor suppresses the implicit move constructor. A moved-from db is null, so
  // handing the store on does not close the database twice.
  OpenStore(OpenStore&&) = default;
  std::unique_ptr<database::DB> db;
  ~OpenStore() {
    if (db) (void)db->Close();
  }
};

// A token command opening a data directory whose database has gone would
// make a new, empty one; the next service start would then find every
// release without its record.
Result<void> refuseNewDatabaseBesideReleases(const rideroru::Layout& layout) {
  auto db = platform::Lstat(layout.Database);
  // Goes on only when the file is known to be missing; after any other Lstat error the decision is
  // left to the open that follows.
  if (db || !IsNotExist(db.error())) return Ok();
  // Lstat does not follow links, so a dangling "current" still counts as a sign of releases. In
  // the releases directory, names starting with a dot do not count, and a directory that can't be
  // listed adds nothing.
  bool holds_releases = platform::Lstat(layout.Root + "/current").has_value();
  if (auto names = platform::ListDir(layout.Releases); names)
    for (const std::string& name : *names) holds_releases = holds_releases || !name.starts_with(".");
  if (!holds_releases) return Ok();
  return Failf(
      "{} is missing, but the data directory holds releases: restore it from a backup first (a new "
      "database would hold no record of them)",
      layout.Database);
}

}  // namespace

static Result<OpenStore> openStore(const Service& s, const Context& ctx, const config::VIRA& cfg) {
  VIRA_CHECK(rideroru::EnsureRoot(cfg.DataDir));
  rideroru::Layout layout = rideroru::ResolveLayout(cfg.DataDir);
  // Has to run before the open, which could create the missing file and hide the loss.
  VIRA_CHECK(refuseNewDatabaseBesideReleases(layout));
  auto db = s.openDatabase ? s.openDatabase(ctx, layout.Database) : database::Open(ctx, layout.Database);
  if (!db) return Fail(db.error());
  OpenStore store;
  store.db = std::move(*db);
  return store;
}

Result<CreateResult> Service::Create(const Context& ctx, const std::string& name, const token::Permission& permission,
                                     const std::string& env_path, const std::string& target, bool force,
                                     const config::VIRA& cfg) const {
  // The env path and target must come together, and force makes sense only with them; bad
  // combinations fail before anything is opened or created.
  if (!target.empty() && env_path.empty()) return Fail(Error("--target requires --write-env"));
  if (!env_path.empty() && target.empty()) return Fail(Error("--target is required with --write-env"));
  if (force && env_path.empty()) return Fail(Error("--force requires --write-env"));
  // Checked before the token exists, so a write that is refused here leaves nothing to revoke.
  if (!env_path.empty()) {
    auto pre = preflightEnvWrite ? preflightEnvWrite(env_path, target, force)
                                 : config::PreflightEnvTokenWrite(env_path, target, force);
    if (!pre) return Failf("preflight env file: {}", pre.error());
  }
  VIRA_TRY(OpenStore open, openStore(*this, ctx, cfg));
  token::Store store = token::NewStore(*open.db);
  VIRA_TRY(token::Created created, store.Create(ctx, name, permission));
  if (env_path.empty()) return CreateResult{std::move(created), "", ""};

  auto saved = saveEnvToken ? saveEnvToken(env_path, target, created.Plaintext, force)
                            : config::SaveEnvToken(env_path, target, created.Plaintext, force);
  if (saved) return CreateResult{std::move(created), env_path, target};

  // Not derived from ctx: a cancelled command must still take the token back.
  auto compensation = ContextSource::WithTimeout(Context::Background(), kCompensationTimeout);
  // This reference stays valid because created is moved from only on the paths that have already
  // returned.
  const std::string& id = created.Token.ID;
  Result<void> revoked = revokeCreated ? revokeCreated(compensation.context(), *open.db, id) : [&]() -> Result<void> {
    auto r = store.Revoke(compensation.context(), id);
    if (!r) return Fail(r.error());
    return Ok();
  }();
  // The token may still be valid here, so the message gives its ID and both causes for someone to
  // revoke it by hand.
  if (!revoked)
    return Failf(
        "env write failed and compensation revoke failed for token {}; manual admin action is required (env error: "
        "{}; revoke error: {})",
        id, saved.error().message(), revoked.error().message());
  return Failf("env write failed; token {} was revoked: {}", id, saved.error());
}

Result<std::vector<token::Token>> Service::List(const Context& ctx, const config::VIRA& cfg) const {
  VIRA_TRY(OpenStore open, openStore(*this, ctx, cfg));
  // The store works on the database that open owns, so open must stay a named local until the
  // result is built.
  return token::NewStore(*open.db).List(ctx);
}

Result<token::Revealed> Service::Reveal(const Context& ctx, const std::string& identifier,
                                        const config::VIRA& cfg) const {
  VIRA_TRY(OpenStore open, openStore(*this, ctx, cfg));
  return token::NewStore(*open.db).Reveal(ctx, identifier);
}

Result<token::Token> Service::Revoke(const Context& ctx, const std::string& identifier, const config::VIRA& cfg) const {
  VIRA_TRY(OpenStore open, openStore(*this, ctx, cfg));
  return token::NewStore(*open.db).Revoke(ctx, identifier);
}

}  // namespace vira::localtoken
