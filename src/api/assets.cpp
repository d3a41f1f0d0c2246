// The asset endpoints: upload, check and (admin) repair by content hash.
#include <limits>

#include "api/handler.h"
#include "api/internal/asset_check.h"
#include "api/internal/call.h"
#include "api/internal/envelope.h"
#include "api/internal/paths.h"
#include "asset/key.h"
#include "asset/store.h"
#include "base/limit_reader.h"
#include "mime/media_type.h"
#include "release/errors.h"
#include "release/upload.h"

namespace vira::api {

namespace json = boost::json;

namespace {

constexpr std::string_view kRepairSuffix = "/repair";

// The request body, failing with ErrBodyTooLarge past limit bytes (no limit
// when limit is 0 or less), so bodies without a declared length are bounded
// too.
LimitReader limitedBody(http::Request& r, int64_t limit) {
  // LimitReader gets a positive bound either way; the int64_t maximum stands for no limit. Reading
  // past it fails with ErrBodyTooLarge, which kAssetErrorAnswers maps to 413.
  return LimitReader(r.Body(), limit > 0 ? limit : std::numeric_limits<int64_t>::max(), ErrBodyTooLarge);
}

// An absent Content-Type passes as raw bytes, while one that does not parse is refused like
// multipart: "image/png" gives false, "multipart/form-data; boundary=x" gives true.
bool isMultipartOrInvalid(std::string_view content_type) {
  if (content_type.empty()) return false;
  auto media_type = mime::ParseMediaType(content_type);
  return !media_type || media_type->type == "multipart";
}

}  // namespace

// Settles method, permission, path and key first, so the handlers below get a parsed key. On a
// repair path the method comes before the admin check: a GET answers 404 even to an admin, and a
// PUT without admin permission answers 403 before the key is looked at.
void Handler::handleAsset(const Call& c) const {
  const std::string& path = c.r.path;
  const std::string& method = c.r.method;
  bool repair = path.ends_with(kRepairSuffix);
  if (repair) {
    if (method != "PUT") return respondError(c.rec, 404, kCodeNotFound, "resource not found", c.request_id);
    if (!requireAdmin(c)) return;
  } else if (method != "HEAD" && method != "PUT") {
    return respondError(c.rec, 404, kCodeNotFound, "resource not found", c.request_id);
  }
  // A view into c.r.path: cutting the suffix leaves the path itself whole for the access log.
  std::string_view asset_path = path;
  if (repair) asset_path.remove_suffix(kRepairSuffix.size());
  auto name = internal::splitAssetPath(asset_path);
  if (!name) return respondError(c.rec, 400, kCodeBadRequest, "invalid asset path", c.request_id);
  auto key = asset::ParseRequestKey(name->hash, name->extension);
  if (!key) return respondError(c.rec, 400, kCodeBadRequest, "invalid asset key", c.request_id);
  // Branches off before the o_.Assets check because a repair runs on o_.Maintenance, which
  // handleAssetRepair checks itself.
  if (repair) return handleAssetRepair(c, key->Key);
  if (!o_.Assets) return respondError(c.rec, 500, kCodeInternal, "asset service unavailable", c.request_id);
  if (method == "HEAD") return handleHeadAsset(c, key->Key);
  handlePutAsset(c, key->Key);
}

// Looks at headers alone. A body with no declared length passes here and is held to the same limit
// by limitedBody while it is read, so callers need both.
bool Handler::checkAssetBody(const Call& c, std::string_view unsupported_msg) const {
  if (isMultipartOrInvalid(c.r.Header("Content-Type"))) {
    respondError(c.rec, 415, kCodeUnsupportedMediaType, unsupported_msg, c.request_id);
    return false;
  }
  // The limit is known to be positive before the cast, which would turn a negative one into a huge
  // bound. With AssetBytes at 1000, a declared 1000 passes and 1001 is refused.
  if (o_.AssetBytes > 0 && c.r.content_length && *c.r.content_length > static_cast<uint64_t>(o_.AssetBytes)) {
    // Refused before a byte of the body is read.
    respondError(c.rec, 413, kCodeTooLarge, "asset exceeds configured size limit", c.request_id);
    return false;
  }
  return true;
}

void Handler::handlePutAsset(const Call& c, const std::string& key) const {
  if (!checkAssetBody(c, "asset upload must use raw bytes")) return;
  logAssetOperation(c, "put", "started", key, false);
  LimitReader body = limitedBody(c.r, o_.AssetBytes);
  auto put = o_.Assets->Put(c.r.context, key, &body);
  if (!put) return respondAssetError(c, "put", key, put.error());
  logAssetOperation(c, "put", "succeeded", key, put->Created);
  WriteSuccess(c.rec, put->Created ? 201 : 200, SortedObject({{"key", put->Key}, {"created", put->Created}}));
}

void Handler::handleHeadAsset(const Call& c, const std::string& key) const {
  logAssetOperation(c, "head", "started", key, false);
  auto head = o_.Assets->Head(c.r.context, key);
  if (!head) return respondAssetError(c, "head", key, head.error());
  logAssetOperation(c, "head", "succeeded", key, false);
  http::Headers& h = c.rec.Header();
  h.Set("Cache-Control", "no-store");
  // Describes the stored asset, not this answer, which has no body. The headers must be set before
  // WriteHeader sends them.
  h.Set("Content-Length", std::to_string(head->Size));
  h.Set("Content-Type", head->MediaType);
  c.rec.WriteHeader(200);
}

// Declared length, bounded read and decoding can each refuse the request before the store is
// asked. Then comes one Head per listed asset; one whose size matches goes into neither list, so
// two empty arrays mean that no difference was found.
void Handler::handleCheckAssets(const Call& c) const {
  if (!o_.Assets) return respondError(c.rec, 500, kCodeInternal, "asset service unavailable", c.request_id);
  auto tooLarge = [&] {
    respondError(c.rec, 413, kCodeTooLarge, "asset check request exceeds configured limits", c.request_id);
  };
  auto invalid = [&] { respondError(c.rec, 400, kCodeBadRequest, "invalid asset check request", c.request_id); };
  // A check names what a manifest names, so the manifest's bounds hold it.
  const int64_t limit = o_.Limits.ManifestBytes > 0 ? o_.Limits.ManifestBytes : std::numeric_limits<int64_t>::max();
  if (c.r.content_length && *c.r.content_length > static_cast<uint64_t>(limit)) return tooLarge();
  auto body = release::readPartBounded(c.r.Body(), limit, "asset check request");
  // A LimitError also covers an overlong body that declared no length; other read failures count
  // as an invalid request.
  if (!body) return As<release::LimitError>(body.error()) ? tooLarge() : invalid();
  // The decoder insists on strictly ascending keys, so no asset is looked up twice and both result
  // arrays come out in key order.
  auto wanted = internal::decodeAssetCheck(*body, o_.Limits.ManifestAssets);
  if (!wanted) return wanted.error() == internal::AssetCheckError::kTooLarge ? tooLarge() : invalid();

  json::array missing, damaged;
  for (const internal::CheckedAsset& a : *wanted) {
    auto head = o_.Assets->Head(c.r.context, a.Key);
    if (!head && Is(head.error(), asset::ErrAssetNotFound)) {
      missing.emplace_back(a.Key);
    } else if (!head && Is(head.error(), asset::ErrAssetConflict)) {
      // The lookup failed, so there is no size to report here.
      damaged.push_back(json::object{{"key", a.Key}, {"reason", "not_regular"}});
    } else if (!head) {
      // Another kind of error ends the whole check and drops what was gathered, since a partial
      // list would make unchecked assets look present.
      return respondAssetError(c, "check", a.Key, head.error());
    } else if (head->Size != a.Size) {
      // The stored size lets the client say how the copy differs.
      damaged.push_back(json::object{{"key", a.Key}, {"reason", "size_mismatch"}, {"size", head->Size}});
    }
  }
  // Must come before WriteSuccess, whose arguments move both arrays away and with them the counts.
  logOperation(logging::Level::kInfo, "asset operation", c, c.token,
               {{"phase", "check"},
                {"result", "succeeded"},
                {"assets", static_cast<int64_t>(wanted->size())},
                {"missing", static_cast<int64_t>(missing.size())},
                {"damaged", static_cast<int64_t>(damaged.size())}});
  WriteSuccess(c.rec, 200, SortedObject({{"damaged", std::move(damaged)}, {"missing", std::move(missing)}}));
}

// Relies on handleAsset for the admin check and the parsed key. The new bytes pass the same
// media-type and size checks as an upload.
void Handler::handleAssetRepair(const Call& c, const std::string& key) const {
  if (!o_.Maintenance)
    return respondError(c.rec, 500, kCodeInternal, "asset maintenance service unavailable", c.request_id);
  if (!checkAssetBody(c, "asset repair must use raw bytes")) return;
  logAssetOperation(c, "repair", "started", key, false);
  c.r.CancelOnHangUp();
  LimitReader body = limitedBody(c.r, o_.AssetBytes);
  auto repaired = o_.Maintenance->Repair(c.r.context, key, &body);
  if (!repaired) return respondAssetError(c, "repair", key, repaired.error());
  // A result for another key than the one asked for is not passed on as a success. There is no
  // Error to log in this case, hence the null.
  if (repaired->Key != key) {
    logAssetFailure(c, "repair", "invalid_response", key, nullptr);
    return respondError(c.rec, 500, kCodeInternal, "asset repair failed", c.request_id);
  }
  logOperation(logging::Level::kInfo, "asset operation", c, c.token,
               {{"phase", "repair"}, {"result", "succeeded"}, {"asset_key", key}, {"repaired", repaired->Repaired}});
  WriteSuccess(c.rec, 200, SortedObject({{"key", repaired->Key}, {"repaired", repaired->Repaired}}));
}

namespace {

// In order; the last entry matches everything.
constexpr ErrorAnswer kAssetErrorAnswers[] = {
    {[](const Error& e) { return Is(e, ErrBodyTooLarge) || Is(e, asset::ErrAssetTooLarge); }, "limit", 413,
     kCodeTooLarge, "asset exceeds configured size limit"},
    {[](const Error& e) { return Is(e, asset::ErrInvalidAssetKey); }, "invalid_key", 400, kCodeBadRequest,
     "invalid asset key"},
    {[](const Error& e) { return Is(e, asset::ErrAssetHashMismatch); }, "hash_mismatch", 422, kCodeUnprocessable,
     "asset hash does not match the request path"},
    {[](const Error& e) { return Is(e, asset::ErrAssetConflict); }, "conflict", 409, kCodeConflict,
     "asset conflicts with existing content"},
    {[](const Error& e) { return Is(e, asset::ErrAssetNotFound); }, "not_found", 404, kCodeNotFound, "asset not found"},
    {[](const Error&) { return true; }, "internal", 500, kCodeInternal, "asset operation failed"},
};

}  // namespace

// Answers exactly once: the first matching entry decides, and the last matches everything, so the
// loop cannot run out. ErrBodyTooLarge, for example, is logged with reason "limit" and answered
// 413. Callers return straight afterwards, as the answer is written.
void Handler::respondAssetError(const Call& c, std::string_view phase, const std::string& key, const Error& err) const {
  for (const ErrorAnswer& answer : kAssetErrorAnswers) {
    if (!answer.matches(err)) continue;
    // For a 4xx the fixed reason is enough; for a 500 the error goes along, and its text is logged
    // if LogErrorText is on.
    logAssetFailure(c, phase, answer.reason, key, answer.status >= 500 ? &err : nullptr);
    return respondError(c.rec, answer.status, answer.code, answer.msg, c.request_id);
  }
}

// The created flag carries news only in the "succeeded" event of a put; the other callers pass
// false.
void Handler::logAssetOperation(const Call& c, std::string_view phase, std::string_view result, const std::string& key,
                                bool created) const {
  logOperation(logging::Level::kInfo, "asset operation", c, c.token,
               {{"phase", phase}, {"result", result}, {"asset_key", key}, {"created", created}});
}

void Handler::logAssetFailure(const Call& c, std::string_view phase, std::string_view reason, const std::string& key,
                              const Error* err) const {
  logOperation(logging::Level::kError, "asset operation failed", c, c.token,
               {{"phase", phase}, {"reason", reason}, {"asset_key", key}}, err);
}

}  // namespace vira::api
