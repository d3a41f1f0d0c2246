// Joins asset repair and garbage collection under the release operation
// lock, for the maintenance endpoints.
#pragma once

#include <functional>
#include <string_view>

#include "asset/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/operation_lock.h"
#include "release/service.h"

namespace vira::maintenance {

// Asset repair, as the asset store offers it.
class AssetRepairer {
 public:
  virtual ~AssetRepairer() = default;
  // Takes lock once the body is received, for the replacement.
  virtual Result<asset::RepairResult> Repair(const Context& ctx, std::string_view key, Reader* body,
                                             OperationLock* lock) = 0;
};

// Garbage collection, as the release service offers it.
class GarbageCollector {
 public:
  virtual ~GarbageCollector() = default;
  virtual Result<release::GCResult> GC(const Context& ctx, bool dry_run) = 0;
};

class Service {
 public:
  // Any of the three may be null; the operations then say the service is
  // unavailable. All are borrowed.
  Service(OperationLock* lock, AssetRepairer* assets, GarbageCollector* releases)
      : Lock(lock), Assets(assets), Releases(releases) {}

  OperationLock* Lock;
  AssetRepairer* Assets;
  GarbageCollector* Releases;

  // The release service's GC, which takes the operation lock itself.
  // Error: "release maintenance service is unavailable".
  Result<release::GCResult> GC(const Context& ctx, bool dry_run) const;

  // The asset store's repair, under the operation lock once its body has
  // been received.
  // Error: "asset maintenance service is unavailable".
  Result<asset::RepairResult> Repair(const Context& ctx, std::string_view key, Reader* body) const;
};

inline Service NewService(OperationLock* lock, AssetRepairer* assets, GarbageCollector* releases) {
  return Service(lock, assets, releases);
}

// Adapters from the concrete store and service.
class StoreRepairer final : public AssetRepairer {
 public:
  explicit StoreRepairer(asset::Store store) : store_(std::move(store)) {}
  Result<asset::RepairResult> Repair(const Context& ctx, std::string_view key, Reader* body,
                                     OperationLock* lock) override {
    return store_.Repair(ctx, key, body, lock);
  }

 private:
  asset::Store store_;
};

class ReleaseCollector final : public GarbageCollector {
 public:
  explicit ReleaseCollector(release::Service* service) : service_(service) {}
  Result<release::GCResult> GC(const Context& ctx, bool dry_run) override { return service_->GC(ctx, dry_run); }

 private:
  release::Service* service_;
};

}  // namespace vira::maintenance
