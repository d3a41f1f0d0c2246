// The four services the HTTP API calls, as small interfaces, so that the
// endpoints can be exercised with fakes and the handler holds no concrete
// store. adapters.h turns the real ones into these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "asset/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "release/service.h"
#include "token/token.h"

namespace vira::api {

// The probe behind /healthz; an error makes the service report itself
// unhealthy.
using HealthCheck = std::function<Result<void>(const Context&)>;

// Implementations are called from many request threads at once.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // token::ErrTokenInvalidOrRevoked or token::ErrInvalidTokenSecret for a
  // secret that names no active token; any other error is a store failure.
  virtual Result<token::Token> Authenticate(const Context& ctx, std::string_view secret) = 0;
  virtual Result<std::vector<token::Token>> List(const Context& ctx) = 0;
  // token::ErrTokenNotFound, token::ErrTokenRevoked, or a store failure.
  virtual Result<token::Revealed> Reveal(const Context& ctx, std::string_view id) = 0;
};

class ReleaseService {
 public:
  virtual ~ReleaseService() = default;
  virtual Result<release::ActivateResult> Activate(const Context& ctx, const std::string& id) = 0;
  virtual Result<release::ListResult> List(const Context& ctx) = 0;
  // Reads and limits the request body itself.
  virtual Result<release::PublishResult> Publish(const Context& ctx, release::PublishRequest& request,
                                                 const token::Token& token, release::PublishOptions options) = 0;
};

class AssetService {
 public:
  virtual ~AssetService() = default;
  virtual Result<asset::HeadResult> Head(const Context& ctx, std::string_view key) = 0;
  virtual Result<asset::PutResult> Put(const Context& ctx, std::string_view key, Reader* body) = 0;
  // The largest asset body the service accepts, in bytes; 0 when it sets no
  // limit of its own (the handler then checks no size either).
  virtual int64_t Limit() const { return 0; }
};

class MaintenanceService {
 public:
  virtual ~MaintenanceService() = default;
  virtual Result<release::GCResult> GC(const Context& ctx, bool dry_run) = 0;
  virtual Result<asset::RepairResult> Repair(const Context& ctx, std::string_view key, Reader* body) = 0;
};

}  // namespace vira::api
