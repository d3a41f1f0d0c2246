// The HTTP front door of the service: request IDs, the access log, failure
// recovery, the health check, bearer authentication for /api/v1 and the API
// router with its endpoints.
//
// Every answer is a JSON envelope {"code","msg","data"}; error answers carry
// the request ID in data.requestId. Internal error texts never reach clients
// or the log; only fixed messages and reasons do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/internal/listing_cache.h"
#include "api/services.h"
#include "base/error.h"
#include "http/handler.h"
#include "logging/logger.h"
#include "platform/random.h"
#include "token/token.h"

namespace vira::asset {
class Store;
}
namespace vira::maintenance {
class Service;
}
namespace vira::release {
class Service;
}
namespace vira::token {
class Store;
}

namespace vira::api {

namespace internal {
class responseRecorder;
struct Call;
}  // namespace internal

// "http: request body too large": reading an asset body past the handler's
// size limit.
extern const Error ErrBodyTooLarge;

// The handler's collaborators. Any service may be null (absent); the
// endpoints that need it then answer 500 with a fixed message.
struct HandlerOptions {
  std::shared_ptr<logging::Logger> Logger;  // null: the process-wide default
  api::HealthCheck HealthCheck;             // empty: always healthy
  std::shared_ptr<TokenStore> Tokens;
  std::shared_ptr<ReleaseService> Releases;
  std::shared_ptr<AssetService> Assets;
  std::shared_ptr<MaintenanceService> Maintenance;
  // Largest accepted asset body in bytes; 0 or less: no check at this layer.
  int64_t AssetBytes = 0;
  // What GET /api/v1/service tells a client: this program's version and the
  // release limits it applies, so that a client checks a site against them
  // rather than against the defaults.
  std::string Version;
  release::Limits Limits;
  // Failure events of requests answered with 500 end with one more
  // attribute, "error": the error's text with its causes. Off by default, as
  // the text may name paths and internals.
  bool LogErrorText = false;
  // The source of request IDs; platform::BufferedSecureRandom when empty (tests replace it).
  std::function<Result<void>(std::span<unsigned char>)> Random;
};

// Immutable once built, but for the answer to the last release listing that
// it keeps; shared by every request thread.
class Handler final : public http::Handler {
 public:
  explicit Handler(HandlerOptions options);

  // Never throws: a failure of an endpoint is logged and answered 500 when
  // nothing was sent yet.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  const HandlerOptions& options() const { return o_; }

 private:
  using Recorder = internal::responseRecorder;
  using Call = internal::Call;

  std::string newRequestID() const;
  void route(Recorder& rec, http::Request& r, const std::string& request_id, std::optional<token::Token>& token) const;
  void logCompletion(const Recorder& rec, const http::Request& r, const std::string& request_id,
                     const std::optional<token::Token>& token, int64_t duration_ms) const;
  // The shape every operation event shares: request_id, the event's own
  // attributes in order, then the token's ID, name and permission, then
  // "error" with err's text when err is given and LogErrorText is on.
  void logOperation(logging::Level level, std::string_view msg, const Call& c, const token::Token& token,
                    std::initializer_list<logging::Attr> attrs, const Error* err = nullptr) const;
  // A failure event without a token: attrs, then "error" as above.
  void logFailure(std::string_view msg, std::initializer_list<logging::Attr> attrs, const Error& err) const;

  void handleHealth(Recorder& rec, http::Request& r, const std::string& request_id) const;
  // The caller's token, or nothing when an answer has been written.
  std::optional<token::Token> authenticate(Recorder& rec, http::Request& r, const std::string& request_id) const;
  void respondUnauthorized(Recorder& rec, const std::string& request_id) const;
  // False when the 403 answer has been written.
  bool requireAdmin(const Call& c) const;

  void handleAPI(const Call& c) const;
  void handlePublishRelease(const Call& c, release::PublishOptions options = {}) const;
  void handleListReleases(const Call& c) const;
  void handleActivateRelease(const Call& c, const std::string& id) const;
  void handleServiceInfo(const Call& c) const;
  void handleListTokens(const Call& c) const;
  void handleRevealToken(const Call& c, const std::string& id) const;
  void respondReleaseError(const Call& c, const token::Token& token, std::string_view phase, const Error& err) const;
  // preview: the release is (or was, for an activation) a preview, said by
  // one more attribute.
  void logReleaseOperation(const Call& c, std::string_view phase, std::string_view result, std::string_view release_id,
                           bool changed, bool preview = false) const;
  // err: the failure behind a 500 answer (null for other answers).
  void logReleaseFailure(const Call& c, const token::Token& token, std::string_view phase, std::string_view reason,
                         std::string_view release_id, const Error* err) const;

  void handleAsset(const Call& c) const;
  // The media-type and declared-size checks of an upload or repair body;
  // false when the 415 or 413 answer has been written.
  bool checkAssetBody(const Call& c, std::string_view unsupported_msg) const;
  void handlePutAsset(const Call& c, const std::string& key) const;
  void handleHeadAsset(const Call& c, const std::string& key) const;
  // Which of many assets the store lacks or holds damaged, as HEAD would
  // tell of each.
  void handleCheckAssets(const Call& c) const;
  void handleAssetRepair(const Call& c, const std::string& key) const;
  void respondAssetError(const Call& c, std::string_view phase, const std::string& key, const Error& err) const;
  void logAssetOperation(const Call& c, std::string_view phase, std::string_view result, const std::string& key,
                         bool created) const;
  void logAssetFailure(const Call& c, std::string_view phase, std::string_view reason, const std::string& key,
                       const Error* err) const;

  void handleMaintenanceGC(const Call& c) const;
  void logMaintenanceOperation(const Call& c, std::string_view result, bool dry_run,
                               const release::GCResult& counts) const;
  void logMaintenanceFailure(const Call& c, bool dry_run, const Error& err) const;

  HandlerOptions o_;
  mutable internal::ListingCache listing_cache_;
};

// The two NewHandlerWithMaintenance factories serve tests only: the service
// assembly (server/server.cpp) makes its Handler from HandlerOptionsOver's
// options, to which it adds settings.

// The handler over the given services. A null logger becomes the
// process-wide default; the first release service, if any, serves the
// release endpoints (later ones are ignored); AssetBytes is the asset
// service's Limit().
std::shared_ptr<Handler> NewHandlerWithMaintenance(std::shared_ptr<logging::Logger> logger,
                                                   api::HealthCheck health_check, std::shared_ptr<TokenStore> tokens,
                                                   std::shared_ptr<AssetService> assets,
                                                   std::shared_ptr<MaintenanceService> maintenance,
                                                   std::vector<std::shared_ptr<ReleaseService>> releases = {});

// The options of a handler over the concrete stores, for the service
// assembly, which may set more of them. Every pointer may be null (absent) and
// is borrowed: the objects must outlive the handler. The asset store handle is
// copied.
HandlerOptions HandlerOptionsOver(std::shared_ptr<logging::Logger> logger, api::HealthCheck health_check,
                                  const token::Store* tokens, const asset::Store* assets,
                                  const maintenance::Service* maintenance, release::Service* releases);

// A handler over HandlerOptionsOver's options.
std::shared_ptr<Handler> NewHandlerWithMaintenance(std::shared_ptr<logging::Logger> logger,
                                                   api::HealthCheck health_check, const token::Store* tokens,
                                                   const asset::Store* assets, const maintenance::Service* maintenance,
                                                   release::Service* releases = nullptr);

}  // namespace vira::api
