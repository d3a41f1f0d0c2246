// Put and Repair: the two ways bytes enter the store.
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "asset/internal/hashing.h"
#include "asset/internal/staging.h"
#include "asset/internal/store_state.h"
#include "asset/store.h"
#include "base/syserror.h"
#include "platform/platform.h"

namespace vira::asset {

namespace {

constexpr mode_t kShardMode = 0755;

constexpr internal::StageMessages kPutMessages = {
    .create = "create asset temporary file",
    .read = "read asset upload",
    .sync = "sync asset temporary file",
    .mode = "make asset file publicly readable",
    .close = "close asset temporary file",
};

constexpr internal::StageMessages kRepairMessages = {
    .create = "create asset repair temporary file",
    .read = "read asset repair upload",
    .sync = "sync asset repair temporary file",
    .mode = "make repaired asset publicly readable",
    .close = "close asset repair temporary file",
};

// What both operations establish before touching the disk.
struct Request {
  ParsedKey key;
  std::string media_type;
  internal::AssetPaths paths;
};

Result<Request> beginWrite(const Store::State* state, const Context& ctx, std::string_view key, const Reader* body) {
  if (!state) return Failf("asset store is unavailable");
  if (!body) return Failf("asset upload body is required");
  VIRA_TRY(ParsedKey parsed, ParseKey(key));
  VIRA_CHECK(ctx.Check());
  VIRA_TRY(std::string media_type, ContentTypeForExtension(parsed.Extension));
  auto paths = internal::pathsFor(state->root, parsed);
  return Request{std::move(parsed), std::move(media_type), std::move(paths)};
}

// Makes sure the shard directory exists as a real directory, mode 0755.
Result<void> ensureDirectory(const std::string& root, const std::string& shard) {
  auto st = platform::LstatInfo(shard);
  if (!st) {
    if (!IsErrno(st.error(), ENOENT)) return Failf("inspect asset shard directory: {}", st.error());
    if (auto made = platform::MakeDir(shard, kShardMode)) {
      // The new entry must outlive a crash with the asset that will sit in it.
      if (auto synced = platform::SyncDir(root); !synced)
        return Failf("create asset shard directory: {}", synced.error());
    } else if (!IsErrno(made.error(), EEXIST)) {  // EEXIST: a concurrent upload made it first
      return Failf("create asset shard directory: {}", made.error());
    }
    st = platform::LstatInfo(shard);
    if (!st) return Failf("inspect asset shard directory: {}", st.error());
  }
  if (st->type != platform::FileType::kDirectory) return Fail(ErrAssetConflict);
  if (auto moded = platform::SetMode(shard, kShardMode); !moded)
    return Failf("make asset shard directory publicly readable: {}", moded.error());
  return Ok();
}

// Garbage collection removes shard directories it leaves empty, and may do
// so at any moment before the upload's temporary file exists in the shard:
// whatever step then finds no directory, the shard is made again. Once
// the file exists the shard is not empty and stays.
constexpr int kShardAttempts = 8;

Result<platform::TempFile> createInShard(const std::string& root, const std::string& shard, const std::string& prefix,
                                         const internal::StageMessages& messages) {
  for (int attempt = 1;; ++attempt) {
    auto ensured = ensureDirectory(root, shard);
    Result<platform::TempFile> temp =
        ensured ? internal::createStageFile(shard, prefix, messages) : Fail(ensured.error());
    if (temp || attempt == kShardAttempts || !IsErrno(temp.error(), ENOENT)) return temp;
  }
}

enum class Existing { kNone, kSame };

// Decides what stands at the final path: nothing, or the very asset (a
// regular file of this size hashing to hash). Anything else is a conflict.
// The existing file is hashed only when its size already matches.
Result<Existing> verifyExisting(const Context& ctx, const std::string& file, std::string_view hash, int64_t size) {
  auto st = platform::LstatInfo(file);
  if (!st) {
    if (IsErrno(st.error(), ENOENT)) return Existing::kNone;
    return Failf("inspect existing asset: {}", st.error());
  }
  if (st->type != platform::FileType::kRegular || st->size != size) return Fail(ErrAssetConflict);
  auto stored = internal::hashFile(ctx, file);
  if (!stored) return Failf("verify existing asset: {}", stored.error());
  if (stored->hash != hash) return Fail(ErrAssetConflict);
  return Existing::kSame;
}

// Renames the staged file to its final path; the caller flushes the directory.
Result<void> moveInto(internal::StagedFile& staged, const std::string& file) {
  if (auto moved = platform::Rename(staged.path(), file); !moved) return Failf("commit asset file: {}", moved.error());
  staged.Committed();
  return Ok();
}

Result<void> inspectRepairTarget(const Store::State& state, const ParsedKey& key) {
  VIRA_CHECK(internal::requireShard(state, key));
  auto st = internal::requireStoredFile(state, key, "inspect asset repair target");
  if (!st) return Fail(st.error());
  return Ok();
}

}  // namespace

Result<PutResult> Store::Put(const Context& ctx, std::string_view key, Reader* body) const {
  VIRA_TRY(Request req, beginWrite(state_.get(), ctx, key, body));
  VIRA_TRY(platform::TempFile temp,
           createInShard(state_->root, req.paths.shard, "." + req.key.Hash + ".upload-", kPutMessages));
  VIRA_TRY(internal::StagedFile staged,
           internal::stageBody(ctx, std::move(temp), *body, state_->max_bytes, req.key.Hash, kPutMessages));

  PutResult result{std::move(req.key.Key), staged.size(), false, std::move(req.media_type)};
  bool flush;
  {
    std::lock_guard lock(state_->mu);
    VIRA_TRY(Existing existing, verifyExisting(ctx, req.paths.file, req.key.Hash, staged.size()));
    if (existing == Existing::kSame) {
      // Another Put may have moved it in and not flushed its directory yet:
      // flush it here too, so that no answer reports an asset that a crash
      // could still take away.
      flush = state_->unflushed.contains(req.paths.file);
    } else {
      VIRA_CHECK(moveInto(staged, req.paths.file));
      state_->unflushed.insert(req.paths.file);
      result.Created = true;
      flush = true;
    }
  }
  if (!flush) return result;
  // Outside the mutex: concurrent Puts flush their directories at the same
  // time, and the file system commits them together, where under the mutex
  // they queued one flush behind another.
  // A shard gone by now held the asset no longer: a collection that began
  // before the move took it as garbage, and removed the shard it emptied,
  // as it could have a moment after the answer. Nothing is left to flush.
  if (auto synced = platform::SyncDir(req.paths.shard); !synced && !IsNotExist(synced.error()))
    return Failf("commit asset file: {}", synced.error());
  std::lock_guard lock(state_->mu);
  state_->unflushed.erase(req.paths.file);
  return result;
}

Result<RepairResult> Store::Repair(const Context& ctx, std::string_view key, Reader* body, OperationLock* lock) const {
  VIRA_TRY(Request req, beginWrite(state_.get(), ctx, key, body));
  VIRA_CHECK(inspectRepairTarget(*state_, req.key));
  VIRA_TRY(platform::TempFile temp,
           internal::createStageFile(req.paths.shard, "." + req.key.Hash + ".repair-", kRepairMessages));
  VIRA_TRY(internal::StagedFile staged,
           internal::stageBody(ctx, std::move(temp), *body, state_->max_bytes, req.key.Hash, kRepairMessages));

  std::optional<OperationLock::Guard> operation;
  if (lock) {
    VIRA_TRY(OperationLock::Guard held, lock->Acquire(ctx));
    operation.emplace(std::move(held));
  }
  std::lock_guard store_lock(state_->mu);
  VIRA_CHECK(inspectRepairTarget(*state_, req.key));
  auto stored = internal::hashFile(ctx, req.paths.file);
  if (!stored) return Failf("verify asset repair target: {}", stored.error());
  RepairResult result{std::move(req.key.Key), staged.size(), std::move(req.media_type), false};
  if (stored->hash == req.key.Hash) return result;
  if (auto moved = platform::ReplaceFile(staged.path(), req.paths.file); !moved)
    return Failf("replace asset repair target: {}", moved.error());
  staged.Committed();
  result.Repaired = true;
  return result;
}

}  // namespace vira::asset
