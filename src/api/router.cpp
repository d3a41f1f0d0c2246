// The API router: path first, then method, then permission; never 405.
#include "api/handler.h"
#include "api/internal/call.h"
#include "api/internal/envelope.h"
#include "api/internal/paths.h"

namespace vira::api {

void Handler::handleAPI(const Call& c) const {
  const std::string& path = c.r.path;
  const std::string& method = c.r.method;
  auto notFound = [&] { respondError(c.rec, 404, kCodeNotFound, "resource not found", c.request_id); };

  if (path == "/api/v1/maintenance/gc") return handleMaintenanceGC(c);
  // No asset is named "check" (a key is a hash and an extension), so only
  // this method takes the path; the others keep the asset paths' answers.
  if (path == "/api/v1/assets/check" && method == "POST") return handleCheckAssets(c);
  if (path.starts_with("/api/v1/assets/")) return handleAsset(c);
  if (path == "/api/v1/releases") {
    if (method == "GET") return handleListReleases(c);
    if (method == "POST") return handlePublishRelease(c);
    return notFound();
  }
  // A publish that does not go live: a path of its own, so that a service
  // that does not know previews answers 404 instead of publishing live.
  if (path == "/api/v1/releases/preview" && method == "POST") return handlePublishRelease(c, {.Preview = true});
  if (auto id = internal::activateReleasePath(path); id && method == "POST") {
    if (requireAdmin(c)) handleActivateRelease(c, *id);
    return;
  }
  if (path == "/api/v1/service" && method == "GET") return handleServiceInfo(c);
  if (path == "/api/v1/tokens" && method == "GET") {
    if (requireAdmin(c)) handleListTokens(c);
    return;
  }
  if (auto id = internal::secretTokenID(path); id && method == "GET") {
    if (requireAdmin(c)) handleRevealToken(c, *id);
    return;
  }
  notFound();
}

}  // namespace vira::api
