// The garbage-collection endpoint (admin).
#include "api/handler.h"
#include "api/internal/call.h"
#include "api/internal/envelope.h"
#include "api/internal/gc_request.h"

namespace vira::api {

namespace json = boost::json;

// Method, permission and service are checked before the body is read, so a caller without admin
// permission gets 403 whatever was sent. "started" is logged once the request is known to be
// valid, and a success or failure event follows when GC returns.
void Handler::handleMaintenanceGC(const Call& c) const {
  if (c.r.method != "POST") return respondError(c.rec, 404, kCodeNotFound, "resource not found", c.request_id);
  if (!requireAdmin(c)) return;
  if (!o_.Maintenance) return respondError(c.rec, 500, kCodeInternal, "maintenance service unavailable", c.request_id);

  auto request = internal::decodeGCRequest(c.r.Body());
  if (!request) {
    if (request.error() == internal::GCRequestError::kTooLarge)
      return respondError(c.rec, 413, kCodeTooLarge, "garbage collection request is too large", c.request_id);
    return respondError(c.rec, 400, kCodeBadRequest, "invalid garbage collection request", c.request_id);
  }
  // Tests whether the field was given, not its value: {"dryRun": false} passes, while a request
  // without the field is refused. The caller has to choose the mode, as there is no default.
  if (!request->DryRun) return respondError(c.rec, 400, kCodeBadRequest, "dryRun is required", c.request_id);
  bool dry_run = *request->DryRun;

  // No counts exist yet; a blank result keeps this event in the same shape as the "succeeded" one.
  logMaintenanceOperation(c, "started", dry_run, release::GCResult{});
  c.r.CancelOnHangUp();
  auto result = o_.Maintenance->GC(c.r.context, dry_run);
  if (!result) {
    logMaintenanceFailure(c, dry_run, result.error());
    return respondError(c.rec, 500, kCodeInternal, "garbage collection failed", c.request_id);
  }
  logMaintenanceOperation(c, "succeeded", dry_run, *result);
  // The sample keys go to the client alone; the log event carries just the counts.
  json::array sample_keys(result->SampleKeys.begin(), result->SampleKeys.end());
  // dryRun comes from the result, so the client sees the mode the service reports, while the log
  // events carry the requested one.
  WriteSuccess(c.rec, 200,
               SortedObject({{"dryRun", result->DryRun},
                             {"candidateCount", result->CandidateCount},
                             {"candidateBytes", result->CandidateBytes},
                             {"deletedCount", result->DeletedCount},
                             {"deletedBytes", result->DeletedBytes},
                             {"sampleKeys", std::move(sample_keys)}}));
}

void Handler::logMaintenanceOperation(const Call& c, std::string_view result, bool dry_run,
                                      const release::GCResult& counts) const {
  logOperation(logging::Level::kInfo, "maintenance operation", c, c.token,
               {{"phase", "gc"},
                {"result", result},
                {"dry_run", dry_run},
                {"candidate_count", counts.CandidateCount},
                {"candidate_bytes", counts.CandidateBytes},
                {"deleted_count", counts.DeletedCount},
                {"deleted_bytes", counts.DeletedBytes}});
}

// Carries no counts, since a failed GC returns an error in place of a result.
void Handler::logMaintenanceFailure(const Call& c, bool dry_run, const Error& err) const {
  logOperation(logging::Level::kError, "maintenance operation failed", c, c.token,
               {{"phase", "gc"}, {"dry_run", dry_run}}, &err);
}

}  // namespace vira::api
