// Bearer authentication for /api/v1 and the admin check.
#include "api/handler.h"
#include "api/internal/call.h"
#include "api/internal/envelope.h"
#include "api/internal/paths.h"
#include "token/token.h"

namespace vira::api {

namespace {

// A refused request's body is not read: the answer goes at once and the
// connection closes after it, so an anonymous client trickling a body holds
// a worker for a moment, not for as long as it keeps sending.
void closeAfterRefusal(internal::responseRecorder& rec, const http::Request& r) {
  if (r.chunked || r.content_length.value_or(0) > 0) rec.Header().Set("Connection", "close");
}

}  // namespace

std::optional<token::Token> Handler::authenticate(Recorder& rec, http::Request& r,
                                                  const std::string& request_id) const {
  std::optional<std::string_view> secret = internal::bearerSecret(r.headers);
  if (!secret) {
    closeAfterRefusal(rec, r);
    respondUnauthorized(rec, request_id);
    return std::nullopt;
  }
  if (!o_.Tokens) {
    o_.Logger->Error("token store is unavailable", {{"request_id", request_id}});
    respondError(rec, 500, kCodeInternal, "authentication unavailable", request_id);
    return std::nullopt;
  }
  auto token = o_.Tokens->Authenticate(r.context, *secret);
  if (!token) {
    const Error& err = token.error();
    if (Is(err, token::ErrTokenInvalidOrRevoked) || Is(err, token::ErrInvalidTokenSecret)) {
      closeAfterRefusal(rec, r);
      respondUnauthorized(rec, request_id);
    } else {
      // A broken store must not look like a bad token to the client.
      logFailure("token authentication failed", {{"request_id", request_id}, {"reason", "token_store_error"}}, err);
      respondError(rec, 500, kCodeInternal, "authentication failed", request_id);
    }
    return std::nullopt;
  }
  return std::move(*token);
}

void Handler::respondUnauthorized(Recorder& rec, const std::string& request_id) const {
  rec.Header().Set("WWW-Authenticate", "Bearer");
  respondError(rec, 401, kCodeUnauthorized, "authentication required", request_id);
}

bool Handler::requireAdmin(const Call& c) const {
  if (c.token.Permission == token::kAdmin) return true;
  respondError(c.rec, 403, kCodeForbidden, "admin permission required", c.request_id);
  return false;
}

void Handler::handleHealth(Recorder& rec, http::Request& r, const std::string& request_id) const {
  if (r.method != "GET") return respondError(rec, 404, kCodeNotFound, "resource not found", request_id);
  if (o_.HealthCheck) {
    if (auto healthy = o_.HealthCheck(r.context); !healthy) {
      o_.Logger->Error("health check failed", {{"request_id", request_id}, {"reason", "database_unavailable"}});
      return respondError(rec, 500, kCodeInternal, "health check failed", request_id);
    }
  }
  rec.Header().Set("Cache-Control", "no-store");
  WriteSuccess(rec, 200, SortedObject({{"status", "ok"}}));
}

}  // namespace vira::api
