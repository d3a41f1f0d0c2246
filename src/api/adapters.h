// The real stores and services behind the interfaces of services.h. Each
// adapter borrows what it wraps (the asset store is a shared handle and is
// copied), so the wrapped object must outlive the handler.
#pragma once

#include "api/services.h"
#include "asset/store.h"
#include "maintenance/service.h"
#include "release/service.h"
#include "token/store.h"

namespace vira::api {

// Holds a pointer to const, so only const methods of token::Store can be called from here. The
// pointer is used without a null test and must be valid from the start.
class TokenStoreAdapter final : public TokenStore {
 public:
  explicit TokenStoreAdapter(const token::Store* store) : store_(store) {}
  Result<token::Token> Authenticate(const Context& ctx, std::string_view secret) override;
  Result<std::vector<token::Token>> List(const Context& ctx) override;
  Result<token::Revealed> Reveal(const Context& ctx, std::string_view id) override;

 private:
  const token::Store* store_;
};

// Unlike the token and maintenance adapters, this one keeps a non-const pointer, which lets it
// call methods that change the service object.
class ReleaseServiceAdapter final : public ReleaseService {
 public:
  explicit ReleaseServiceAdapter(release::Service* service) : service_(service) {}
  Result<release::ActivateResult> Activate(const Context& ctx, const std::string& id) override;
  Result<release::ListResult> List(const Context& ctx) override;
  Result<release::PublishResult> Publish(const Context& ctx, release::PublishRequest& request,
                                         const token::Token& token, release::PublishOptions options) override;

 private:
  release::Service* service_;
};

class AssetStoreAdapter final : public AssetService {
 public:
  // Taken by value and then moved, so a caller that passes a named handle keeps its own.
  explicit AssetStoreAdapter(asset::Store store) : store_(std::move(store)) {}
  Result<asset::HeadResult> Head(const Context& ctx, std::string_view key) override;
  Result<asset::PutResult> Put(const Context& ctx, std::string_view key, Reader* body) override;
  // Answered directly from the handle: with no Context and no Result, it can't be cancelled or
  // report an error.
  int64_t Limit() const override { return store_.Limit(); }

 private:
  asset::Store store_;
};

// GC and Repair go through a pointer to const, so both have to stay const methods of
// maintenance::Service.
class MaintenanceAdapter final : public MaintenanceService {
 public:
  explicit MaintenanceAdapter(const maintenance::Service* service) : service_(service) {}
  Result<release::GCResult> GC(const Context& ctx, bool dry_run) override;
  Result<asset::RepairResult> Repair(const Context& ctx, std::string_view key, Reader* body) override;

 private:
  const maintenance::Service* service_;
};

}  // namespace vira::api
