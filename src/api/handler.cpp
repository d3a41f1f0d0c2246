/*
 * Carries a request from arrival to its access-log line. ServeHTTP makes the request ID, wraps the
 * writer in a recorder and runs route, which answers the health check and unknown paths and sends
 * the rest through authentication to the API endpoints. Afterwards logCompletion reads the status
 * and code from the recorder and the caller from the token that route filled in. The logging
 * helpers shape the endpoints' events, and the factories at the end build the options a Handler
 * works from.
 */
#include "api/handler.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <span>
#include <typeinfo>

#include "api/adapters.h"
#include "api/internal/call.h"
#include "api/internal/envelope.h"
#include "api/internal/recorder.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/random.h"

namespace vira::api {

const Error ErrBodyTooLarge = Error::Sentinel("http: request body too large");

namespace {

// Counts the request IDs made without the random source, across handlers.
std::atomic<uint64_t> fallback_request_ids{0};

// The demangled name of the exception being handled ("std::runtime_error").
std::string currentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  // Falls back to the mangled name if demangling fails. The text is copied because __cxa_demangle
  // allocates name with malloc and it is freed below; free accepts null.
  std::string text = status == 0 && name ? name : type->name();
  std::free(name);
  return text;
}

// The slash in the prefix keeps longer names out: "/api/v1/assets" matches, "/api/v10" does not.
bool isAPIPath(std::string_view path) { return path == "/api/v1" || path.starts_with("/api/v1/"); }

}  // namespace

// Fills in the logger and the random source, so the other methods use both without a null check.
// Absent services stay null, and the endpoints test for that.
Handler::Handler(HandlerOptions options) : o_(std::move(options)) {
  if (!o_.Logger) o_.Logger = logging::StandardError();
  if (!o_.Random) o_.Random = platform::BufferedSecureRandom;
}

// 16 random bytes give 32 hex digits. If the random source fails, the clock and a process-wide
// counter make the ID, so the request still gets one.
std::string Handler::newRequestID() const {
  unsigned char bytes[16];
  if (o_.Random(bytes)) return HexEncode(bytes);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // fetch_add returns the old value, so the first fallback ID ends in "-1". The counter keeps
  // apart two IDs made at the same clock reading.
  uint64_t n = fallback_request_ids.fetch_add(1) + 1;
  return fmt::format("{:x}-{:x}", static_cast<uint64_t>(nanos), n);
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // A read answers in moments: its few lines cost one write.
  auto held = o_.Logger->Hold(r.method == "GET" || r.method == "HEAD");
  // A client's own X-Request-ID is never read: ours are unique and cannot be
  // forged into the log.
  std::string request_id = newRequestID();
  internal::responseRecorder rec(w, r.method == "HEAD");
  // Set before route runs, so refusals and failures carry the ID too.
  rec.Header().Set("X-Request-ID", request_id);
  auto start = std::chrono::steady_clock::now();
  // Declared outside the try, so the completion line can name the caller even when an endpoint
  // throws.
  std::optional<token::Token> token;
  try {
    route(rec, r, request_id, token);
  } catch (...) {
    try {
      o_.Logger->Error("request panicked", {{"request_id", request_id}, {"panic_type", currentExceptionType()}});
      // Once the head is out the status cannot change, and a second answer would run into the
      // first.
      if (!rec.wroteHead) respondError(rec, 500, kCodeInternal, "internal server error", request_id);
    } catch (...) {  // nothing more can be done for this request
    }
  }
  // The steady clock ignores changes to the system time. The cast truncates, so 1.9 ms is logged
  // as 1.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  try {
    logCompletion(rec, r, request_id, token, elapsed.count());
  } catch (...) {
  }
}

// The health check needs no token, and a path outside the API gets its 404 without one, so the
// token store is asked for API paths alone.
void Handler::route(Recorder& rec, http::Request& r, const std::string& request_id,
                    std::optional<token::Token>& token) const {
  if (r.path == "/healthz") return handleHealth(rec, r, request_id);
  if (!isAPIPath(r.path)) return respondError(rec, 404, kCodeNotFound, "resource not found", request_id);
  // Written to the caller's variable for the access log. When it is empty, authenticate has
  // already answered.
  token = authenticate(rec, r, request_id);
  if (!token) return;
  handleAPI(internal::Call{rec, r, request_id, *token});
}

void Handler::logCompletion(const Recorder& rec, const http::Request& r, const std::string& request_id,
                            const std::optional<token::Token>& token, int64_t duration_ms) const {
  // A 200 or 304 logs as info, a 404 as a warning and a 500 as an error.
  logging::Level level = rec.status >= 500  ? logging::Level::kError
                         : rec.status < 400 ? logging::Level::kInfo
                                            : logging::Level::kWarn;
  const logging::Attr attrs[] = {
      {"request_id", request_id},
      {"method", r.method},
      {"path", r.path},
      {"status", rec.status},
      {"code", rec.code},
      {"duration_ms", duration_ms},
      // The token's attributes only when authentication succeeded: they
      // stand last, the 3 of 9 that first(6) leaves out.
      {"token_id", token ? std::string_view(token->ID) : ""},
      {"token_name", token ? std::string_view(token->Name) : ""},
      {"token_permission", token ? std::string_view(token->Permission.text()) : ""},
  };
  o_.Logger->LogAttrs(level, "request completed", std::span<const logging::Attr>(attrs).first(token ? 9 : 6));
}

// Hands the event over in three parts, so the caller's attributes stand between the shared ones
// without a combined list being built here.
void Handler::logOperation(logging::Level level, std::string_view msg, const Call& c, const token::Token& token,
                           std::initializer_list<logging::Attr> attrs, const Error* err) const {
  // Declared at function level so that it outlives the LogParts call; it is filled only when the
  // error is to be logged.
  std::string text;
  const bool with_error = err && o_.LogErrorText;
  if (with_error) text = ErrorChainText(*err);
  const logging::Attr first[] = {{"request_id", c.request_id}};
  // The error text stands last, the one of 4 that first(3) leaves out.
  const logging::Attr last[] = {
      {"token_id", token.ID},
      {"token_name", token.Name},
      {"token_permission", token.Permission.text()},
      {"error", text},
  };
  o_.Logger->LogParts(level, msg,
                      {first, std::span<const logging::Attr>(attrs.begin(), attrs.size()),
                       std::span<const logging::Attr>(last).first(with_error ? 4 : 3)});
}

void Handler::logFailure(std::string_view msg, std::initializer_list<logging::Attr> attrs, const Error& err) const {
  // An initializer_list cannot grow, so the attributes are copied into a vector that can take the
  // error.
  std::vector<logging::Attr> all(attrs);
  std::string text;
  if (o_.LogErrorText) {
    text = ErrorChainText(err);
    all.push_back({"error", text});
  }
  o_.Logger->LogAttrs(logging::Level::kError, msg, all);
}

std::shared_ptr<Handler> NewHandlerWithMaintenance(std::shared_ptr<logging::Logger> logger,
                                                   api::HealthCheck health_check, std::shared_ptr<TokenStore> tokens,
                                                   std::shared_ptr<AssetService> assets,
                                                   std::shared_ptr<MaintenanceService> maintenance,
                                                   std::vector<std::shared_ptr<ReleaseService>> releases) {
  HandlerOptions options;
  options.Logger = std::move(logger);
  options.HealthCheck = std::move(health_check);
  options.Tokens = std::move(tokens);
  if (!releases.empty()) options.Releases = std::move(releases.front());
  // Must be read before the next line moves assets away. Without an asset service AssetBytes keeps
  // its default of 0.
  if (assets) options.AssetBytes = assets->Limit();
  options.Assets = std::move(assets);
  options.Maintenance = std::move(maintenance);
  return std::make_shared<Handler>(std::move(options));
}

// Wraps each store that is present in its adapter; a null pointer leaves the option null, which is
// how a service counts as absent.
HandlerOptions HandlerOptionsOver(std::shared_ptr<logging::Logger> logger, api::HealthCheck health_check,
                                  const token::Store* tokens, const asset::Store* assets,
                                  const maintenance::Service* maintenance, release::Service* releases) {
  HandlerOptions options;
  options.Logger = std::move(logger);
  options.HealthCheck = std::move(health_check);
  if (tokens) options.Tokens = std::make_shared<TokenStoreAdapter>(tokens);
  if (releases) options.Releases = std::make_shared<ReleaseServiceAdapter>(releases);
  if (assets) {
    options.Assets = std::make_shared<AssetStoreAdapter>(*assets);
    options.AssetBytes = options.Assets->Limit();
  }
  if (maintenance) options.Maintenance = std::make_shared<MaintenanceAdapter>(maintenance);
  return options;
}

std::shared_ptr<Handler> NewHandlerWithMaintenance(std::shared_ptr<logging::Logger> logger,
                                                   api::HealthCheck health_check, const token::Store* tokens,
                                                   const asset::Store* assets, const maintenance::Service* maintenance,
                                                   release::Service* releases) {
  return std::make_shared<Handler>(
      HandlerOptionsOver(std::move(logger), std::move(health_check), tokens, assets, maintenance, releases));
}

}  // namespace vira::api
