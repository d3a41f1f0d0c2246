// The release endpoints (publish, list, activate) and the answers to release
// errors.
#include <limits>

#include "api/handler.h"
#include "api/internal/call.h"
#include "api/internal/envelope.h"
#include "api/internal/views.h"
#include "release/documents.h"
#include "release/errors.h"
#include "release/record.h"

namespace vira::api {

namespace json = boost::json;

namespace {

// The upload as the publish pipeline reads it.
class publishRequest final : public release::PublishRequest {
 public:
  // Keeps only a reference, so the HTTP request must outlive this object; handlePublishRelease
  // holds both for the length of the call.
  explicit publishRequest(http::Request& r) : r_(r) {}
  std::string ContentType() const override { return r_.Header("Content-Type"); }
  // An absent length becomes -1, which tells it apart from a declared length of 0. Larger values
  // are capped: 2^63 becomes 2^63 - 1, where a bare cast would turn it negative and make it look
  // like an absent length or worse.
  int64_t ContentLength() const override {
    if (!r_.content_length) return -1;
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(std::min(*r_.content_length, kMax));
  }
  Reader& Body() override { return r_.Body(); }

 private:
  http::Request& r_;
};

// Stands in for the caller's token where a failure must be logged without one.
const token::Token kNoToken{};

// The release errors answered by kind alone, in order; those that carry
// details, and the fallback, are answered in respondReleaseError.
constexpr ErrorAnswer kReleaseErrorAnswers[] = {
    {[](const Error& e) { return As<release::LimitError>(e) != nullptr; }, "limit", 413, kCodeTooLarge,
     "release upload exceeds configured limits"},
    {[](const Error& e) { return As<release::MediaTypeError>(e) != nullptr; }, "media_type", 415,
     kCodeUnsupportedMediaType, "unsupported release part media type"},
    {[](const Error& e) { return As<release::UploadError>(e) != nullptr; }, "upload", 400, kCodeBadRequest,
     "invalid release upload"},
    {[](const Error& e) { return As<release::ValidationError>(e) != nullptr; }, "validation", 422, kCodeUnprocessable,
     "invalid release data"},
    {[](const Error& e) { return As<release::ArchiveError>(e) != nullptr; }, "archive", 422, kCodeUnprocessable,
     "invalid release archive"},
};

}  // namespace

// Logs "started", runs the publish, then logs either "succeeded" or a failure, so an operation
// that returns leaves a pair of events. The first event has an empty release ID because the ID is
// known only from the result.
void Handler::handlePublishRelease(const Call& c, release::PublishOptions options) const {
  if (!o_.Releases) return respondError(c.rec, 500, kCodeInternal, "release service unavailable", c.request_id);
  logReleaseOperation(c, "publish", "started", "", false, options.Preview);
  // An operation may wait behind others; one whose client has gone by its
  // turn must not run (a rollback nobody waits for any more, say).
  c.r.CancelOnHangUp();
  publishRequest request(c.r);
  auto published = o_.Releases->Publish(c.r.context, request, c.token, options);
  // Not every error here means that nothing was stored: an ActivationError reports a release that
  // was saved but not made current.
  if (!published) return respondReleaseError(c, c.token, "publish", published.error());
  logReleaseOperation(c, "publish", "succeeded", published->Release.ID, published->Changed, options.Preview);
  // A preview is not current; a live publish is, by the time it answers.
  WriteSuccess(c.rec, 201,
               SortedObject({{"release", internal::summaryView(published->Release.Summarize(!options.Preview))}}));
}

// Answers from the cached body when it can, and otherwise encodes the listing and keeps the text
// for later requests. Sharing one body between requests works because a success envelope carries
// no request ID.
void Handler::handleListReleases(const Call& c) const {
  if (!o_.Releases) return respondError(c.rec, 500, kCodeInternal, "release service unavailable", c.request_id);
  auto listed = o_.Releases->List(c.r.context);
  // The list endpoint hands no token to its failure event.
  if (!listed) return respondReleaseError(c, kNoToken, "list", listed.error());
  const auto& rows = listed->Releases;
  // The current ID is part of the match because the body holds it, as currentReleaseId and in the
  // isCurrent flags. The same rows with another current release therefore need a new body.
  if (auto body = listing_cache_.Find(rows, listed->CurrentID)) return SendJSON(c.rec, 200, *body);
  json::array releases;
  for (const release::Release& rel : *rows)
    releases.push_back(internal::summaryView(rel.Summarize(rel.ID == listed->CurrentID)));
  // Null in the answer says that no release is current.
  json::value current = nullptr;
  if (!listed->CurrentID.empty()) current = listed->CurrentID;
  // Rendered here rather than through WriteSuccess, because the text itself is needed for the
  // cache.
  Envelope answer =
      RenderJSON(200, 0, "", SortedObject({{"currentReleaseId", current}, {"releases", std::move(releases)}}));
  // Must come before Keep, which moves the body away.
  SendJSON(c.rec, answer.status, answer.body);
  // A failed encoding comes back as status 500 with the fallback body; keeping that would repeat
  // the failure for as long as the listing stands.
  if (answer.status == 200) listing_cache_.Keep(rows, listed->CurrentID, std::move(answer.body));
}

// Works like handlePublishRelease, but the ID is known from the start and so appears in the
// "started" event too.
void Handler::handleActivateRelease(const Call& c, const std::string& id) const {
  if (!o_.Releases) return respondError(c.rec, 500, kCodeInternal, "release service unavailable", c.request_id);
  logReleaseOperation(c, "activate", "started", id, false);
  // Must precede Activate, so that a client that hangs up while the operation waits cancels it.
  c.r.CancelOnHangUp();
  auto activated = o_.Releases->Activate(c.r.context, id);
  if (!activated) return respondReleaseError(c, c.token, "activate", activated.error());
  // Taken from the result as returned, since the view below is built with the flag cleared.
  const bool was_preview = activated->Release.Preview;
  logReleaseOperation(c, "activate", "succeeded", activated->Release.ID, activated->Changed, was_preview);
  // A copy, so that clearing Preview changes only what the client is shown. With the flag cleared,
  // summaryView leaves out "preview", and wasPreview carries that fact instead.
  release::Release live = activated->Release;
  live.Preview = false;  // it is live now
  json::object data = SortedObject({{"release", internal::summaryView(live.Summarize(true))}});
  // Said only of a preview, so that other answers keep the members they had.
  if (was_preview) data["wasPreview"] = true;
  WriteSuccess(c.rec, 200, std::move(data));
}

// Tries the table first, then the kinds that carry details, then the two not-found errors, and
// ends with a general 500. Each match returns at once, so an error gets one log event and one
// answer, and the order decides when its cause chain fits several kinds.
void Handler::respondReleaseError(const Call& c, const token::Token& token, std::string_view phase,
                                  const Error& err) const {
  // Only the reason and the fixed message leave this function: the error's
  // own text may name paths and internals.
  auto fail = [&](std::string_view reason, int status, int code, std::string_view msg,
                  const json::object* details = nullptr, std::string_view release_id = "") {
    // The error itself goes to the log only for a 5xx. A 413, for example, is logged with its
    // reason "limit" and a null error.
    logReleaseFailure(c, token, phase, reason, release_id, status >= 500 ? &err : nullptr);
    respondError(c.rec, status, code, msg, c.request_id, details);
  };
  for (const ErrorAnswer& answer : kReleaseErrorAnswers)
    if (answer.matches(err)) return fail(answer.reason, answer.status, answer.code, answer.msg);
  if (auto* invalid = As<release::AssetValidationError>(err)) {
    json::array assets;
    for (const release::InvalidAsset& a : invalid->Assets) {
      json::object record;  // a record: key, then reason
      record["key"] = a.Key;
      record["reason"] = a.Reason;
      assets.push_back(std::move(record));
    }
    // The count comes from the error's own Count field, not from the length of the list beside it.
    // details lives on this stack frame; passing its address is fine because fail has finished
    // with it on return.
    json::object details = SortedObject({{"invalidAssetCount", invalid->Count}, {"invalidAssets", std::move(assets)}});
    return fail("invalid_assets", 409, kCodeInvalidAssets, "release references missing or invalid assets", &details);
  }
  // The release exists although the request failed, so its ID goes both to the client and into the
  // failure event.
  if (auto* activation = As<release::ActivationError>(err)) {
    json::object details = SortedObject({{"releaseId", activation->ReleaseID}});
    return fail("auto_activation", 500, kCodeInternal, "release was saved but automatic activation failed", &details,
                activation->ReleaseID);
  }
  // A malformed ID and an unknown one get the same 404, so the answer does not tell them apart.
  if (Is(err, release::ErrReleaseNotFound) || Is(err, release::ErrInvalidReleaseID))
    return fail("not_found", 404, kCodeNotFound, "release not found");
  fail("internal", 500, kCodeInternal, "release operation failed");
}

void Handler::logReleaseOperation(const Call& c, std::string_view phase, std::string_view result,
                                  std::string_view release_id, bool changed, bool preview) const {
  // The preview field is added only when true; events of other operations do not carry it, not
  // even as false.
  if (preview)
    return logOperation(
        logging::Level::kInfo, "release operation", c, c.token,
        {{"phase", phase}, {"result", result}, {"release_id", release_id}, {"changed", changed}, {"preview", true}});
  logOperation(logging::Level::kInfo, "release operation", c, c.token,
               {{"phase", phase}, {"result", result}, {"release_id", release_id}, {"changed", changed}});
}

// Logged at error level whatever the status, client mistakes included. err may be null, which
// respondReleaseError uses for answers below 500.
void Handler::logReleaseFailure(const Call& c, const token::Token& token, std::string_view phase,
                                std::string_view reason, std::string_view release_id, const Error* err) const {
  logOperation(logging::Level::kError, "release operation failed", c, token,
               {{"phase", phase}, {"reason", reason}, {"release_id", release_id}}, err);
}

}  // namespace vira::api
