// The content-addressed asset store under the data directory's assets/.
//
// An asset with key "<P>/<H>.<E>" (see key.h) lives at root/P/H.E, mode 0644,
// in the shard directory root/P, mode 0755. Put never overwrites a stored
// asset; only Repair replaces one, and only with content hashing to its key.
// Bodies are streamed to a temporary file beside the target (".H.upload-N",
// ".H.repair-N") and hashed in the same pass; the temporary file is removed
// on every way out except a successful commit.
//
// A Store is a cheap handle; copies share one store. A default-constructed
// Store is absent: Limit() is 0 and every operation fails with
// "asset store is unavailable". Any number of threads may call one store at
// once; its mutex serialises only the final check and move of Put and Repair.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/operation_lock.h"

namespace vira::asset {

// "asset hash mismatch": the received bytes do not hash to the key.
extern const Error ErrAssetHashMismatch;
// "asset exceeds size limit": more than the store's limit was sent.
extern const Error ErrAssetTooLarge;
// "asset conflicts with existing file": a stored file of other content or
// size, or something other than a regular file at the asset's path, or other
// than a directory at the shard's path (symbolic links included).
extern const Error ErrAssetConflict;
// "asset not found"
extern const Error ErrAssetNotFound;

struct PutResult {
  std::string Key;
  int64_t Size = 0;      // bytes received
  bool Created = false;  // this call stored the file
  std::string MediaType;
};

struct HeadResult {
  std::string Key;
  int64_t Size = 0;  // size of the stored file
  std::string MediaType;
};

struct RepairResult {
  std::string Key;
  int64_t Size = 0;  // bytes received
  std::string MediaType;
  bool Repaired = false;  // the stored file was replaced
};

class Store {
 public:
  Store() = default;  // absent

  // Largest accepted asset in bytes; 0 for an absent store.
  int64_t Limit() const;

  // Stores the body under key unless the same content is stored already
  // (Created false; the stored file is not touched). Errors: the sentinels of
  // ParseKey, ErrAssetTooLarge, ErrAssetHashMismatch, ErrAssetConflict, the
  // context's error, and "<step>: %w" messages for system failures; a failed
  // body read (cancellation included) is "read asset upload: %w".
  Result<PutResult> Put(const Context& ctx, std::string_view key, Reader* body) const;

  // The stored asset's size and media type, from metadata alone; takes no
  // lock. Errors: ErrAssetNotFound, ErrAssetConflict, the key's errors.
  Result<HeadResult> Head(const Context& ctx, std::string_view key) const;

  // Replaces a stored asset whose content no longer hashes to its key by the
  // body (Repaired true); leaves a sound one untouched (Repaired false). An
  // asset not stored is ErrAssetNotFound before any byte is read. Other
  // errors as for Put; a failed body read is "read asset repair upload: %w".
  // The body is received first; `lock` (the release operation lock, when
  // given) is taken only for the check and the replacement, so a slow
  // client holds up no other operation. Waiting for it ends with ctx.
  Result<RepairResult> Repair(const Context& ctx, std::string_view key, Reader* body,
                              OperationLock* lock = nullptr) const;

  struct State;  // defined by the implementation

 private:
  friend Result<Store> NewStore(std::string_view root, int64_t max_bytes);
  explicit Store(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Opens the store over an existing directory root (made absolute and
// cleaned; a symbolic link is refused). Errors: "asset store root is
// required", "asset store size limit must be positive", "resolve asset store
// root: %w", "inspect asset store root: %w", "asset store root must not be a
// symbolic link", "asset store root must be a directory".
Result<Store> NewStore(std::string_view root, int64_t max_bytes);

}  // namespace vira::asset
