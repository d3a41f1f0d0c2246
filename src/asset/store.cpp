/*
 * Opens the store and answers metadata queries, and holds the path and type checks that the write
 * operations share. NewStore validates the root and keeps it open as a lookup directory in a
 * shared State; Head and the two require functions look names up relative to it. Those checks turn
 * a missing entry into ErrAssetNotFound and an entry of the wrong kind into ErrAssetConflict, and
 * wrap other failures with their step.
 */
#include "asset/store.h"

#include <cerrno>

#include "asset/internal/store_state.h"
#include "base/strings.h"
#include "base/syserror.h"

namespace vira::asset {

const Error ErrAssetHashMismatch = Error::Sentinel("asset hash mismatch");
const Error ErrAssetTooLarge = Error::Sentinel("asset exceeds size limit");
const Error ErrAssetConflict = Error::Sentinel("asset conflicts with existing file");
const Error ErrAssetNotFound = Error::Sentinel("asset not found");

namespace internal {

AssetPaths pathsFor(const std::string& root, const ParsedKey& key) {
  std::string shard = root;
  // Avoids a double slash when the root is "/": that gives "/ab", while "/srv/assets" gives
  // "/srv/assets/ab". The root must not be empty, since back() needs a character.
  if (shard.back() != '/') shard += '/';
  shard += key.Hash.substr(0, 2);
  std::string file = shard + "/" + key.Hash + "." + key.Extension;
  return {std::move(shard), std::move(file)};
}

Result<void> requireShard(const Store::State& state, const ParsedKey& key) {
  // The first two characters of the key are the shard's name, as ParseKey guarantees.
  auto st = state.root_dir.LstatInfo(std::string_view(key.Key).substr(0, 2));
  if (!st) {
    if (IsErrno(st.error(), ENOENT)) return Fail(ErrAssetNotFound);
    return Failf("inspect asset shard directory: {}", st.error());
  }
  if (st->type != platform::FileType::kDirectory) return Fail(ErrAssetConflict);
  return Ok();
}

Result<platform::FileInfo> requireStoredFile(const Store::State& state, const ParsedKey& key,
                                             std::string_view query_failure) {
  auto st = state.root_dir.LstatInfo(key.Key);
  if (!st) {
    if (IsErrno(st.error(), ENOENT)) return Fail(ErrAssetNotFound);
    return Failf("{}: {}", query_failure, st.error());
  }
  if (st->type != platform::FileType::kRegular) return Fail(ErrAssetConflict);
  return st;
}

}  // namespace internal

Result<Store> NewStore(std::string_view root, int64_t max_bytes) {
  if (TrimSpace(root).empty()) return Failf("asset store root is required");
  if (max_bytes <= 0) return Failf("asset store size limit must be positive");
  // Cleaned by vira's own rules rather than std::filesystem's, which on
  // Windows reads the name in the ANSI code page and writes backslashes.
  auto abs = platform::AbsPath(root);
  if (!abs) return Failf("resolve asset store root: {}", abs.error());
  // Looked up without following links, so a symbolic link is seen as one and gets its own message.
  auto st = platform::LstatInfo(*abs);
  if (!st) return Failf("inspect asset store root: {}", st.error());
  if (st->type == platform::FileType::kSymlink) return Failf("asset store root must not be a symbolic link");
  if (st->type != platform::FileType::kDirectory) return Failf("asset store root must be a directory");
  auto dir = platform::LookupDir::Open(*abs);
  if (!dir) return Failf("inspect asset store root: {}", dir.error());
  auto state = std::make_shared<Store::State>(std::move(*abs), std::move(*dir));
  // Set before any Store handle exists and only read afterwards in this code, so Limit() needs no
  // mutex.
  state->max_bytes = max_bytes;
  return Store(std::move(state));
}

int64_t Store::Limit() const { return state_ ? state_->max_bytes : 0; }

Result<HeadResult> Store::Head(const Context& ctx, std::string_view key) const {
  if (!state_) return Failf("asset store is unavailable");
  VIRA_TRY(ParsedKey parsed, ParseKey(key));
  VIRA_CHECK(ctx.Check());
  // The shard is checked before the file: a lookup of "P/H.E" alone would pass through a shard
  // that is a symbolic link.
  VIRA_CHECK(internal::requireShard(*state_, parsed));
  VIRA_TRY(platform::FileInfo st, internal::requireStoredFile(*state_, parsed, "inspect asset file"));
  VIRA_TRY(std::string media_type, ContentTypeForExtension(parsed.Extension));
  // The key is moved out last, after both checks and the media type have used the parsed parts.
  return HeadResult{std::move(parsed.Key), st.size, std::move(media_type)};
}

}  // namespace vira::asset
