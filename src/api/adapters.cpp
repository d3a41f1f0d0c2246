/*
 * Forwards each call from the api interfaces to the wrapped store or service and hands its Result
 * back untouched, errors included. No state is kept between calls and nothing is checked or
 * translated on the way, so behaviour is decided entirely by the wrapped object.
 */
#include "api/adapters.h"

namespace vira::api {

Result<token::Token> TokenStoreAdapter::Authenticate(const Context& ctx, std::string_view secret) {
  return store_->Authenticate(ctx, secret);
}

Result<std::vector<token::Token>> TokenStoreAdapter::List(const Context& ctx) { return store_->List(ctx); }

Result<token::Revealed> TokenStoreAdapter::Reveal(const Context& ctx, std::string_view id) {
  return store_->Reveal(ctx, id);
}

Result<release::ActivateResult> ReleaseServiceAdapter::Activate(const Context& ctx, const std::string& id) {
  return service_->Activate(ctx, id);
}

Result<release::ListResult> ReleaseServiceAdapter::List(const Context& ctx) { return service_->List(ctx); }

Result<release::PublishResult> ReleaseServiceAdapter::Publish(const Context& ctx, release::PublishRequest& request,
                                                              const token::Token& token,
                                                              release::PublishOptions options) {
  // The interface takes the request by reference and the service by pointer, so the service works
  // on the caller's own object, not on a copy.
  return service_->Publish(ctx, &request, token, options);
}

Result<asset::HeadResult> AssetStoreAdapter::Head(const Context& ctx, std::string_view key) {
  return store_.Head(ctx, key);
}

Result<asset::PutResult> AssetStoreAdapter::Put(const Context& ctx, std::string_view key, Reader* body) {
  // The body is passed on as a bare pointer; the adapter neither reads nor frees it.
  return store_.Put(ctx, key, body);
}

Result<release::GCResult> MaintenanceAdapter::GC(const Context& ctx, bool dry_run) {
  return service_->GC(ctx, dry_run);
}

Result<asset::RepairResult> MaintenanceAdapter::Repair(const Context& ctx, std::string_view key, Reader* body) {
  return service_->Repair(ctx, key, body);
}

}  // namespace vira::api
