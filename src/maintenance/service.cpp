/*
 * Each operation fails early if a pointer it needs is null, and otherwise forwards the call and
 * returns its result unchanged.
 */
#include "maintenance/service.h"

namespace vira::maintenance {

Result<release::GCResult> Service::GC(const Context& ctx, bool dry_run) const {
  // A null Lock does not stop collection, because only Repair passes Lock on.
  if (!Releases) return Fail(Error("release maintenance service is unavailable"));
  return Releases->GC(ctx, dry_run);
}

Result<asset::RepairResult> Service::Repair(const Context& ctx, std::string_view key, Reader* body) const {
  if (!Lock || !Assets) return Fail(Error("asset maintenance service is unavailable"));
  return Assets->Repair(ctx, key, body, Lock);
}

}  // namespace vira::maintenance
