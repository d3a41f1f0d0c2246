// Drives api::Handler without sockets: an in-memory request, a response
// writer that records what went out, a captured log, and fakes for the four
// services.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handler.h"
#include "base/io.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "logging/logger.h"

namespace vira::api::testing {

namespace json = boost::json;

// Secrets of the token-secret form; what they mean is up to each fake.
inline std::string Secret(char fill) { return "vir_" + std::string(43, fill); }
inline const std::string kAdminSecret = Secret('A');
inline const std::string kDeploySecret = Secret('D');
inline const std::string kRevokedSecret = Secret('R');

token::Token MakeToken(std::string id_digit, std::string name, const token::Permission& permission);
inline const token::Token kAdminToken = MakeToken("a", "root", token::kAdmin);
inline const token::Token kDeployToken = MakeToken("d", "ci", token::kDeploy);

// A body that fails the test if anybody reads it.
class UntouchableReader final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override {
    read = true;
    return Fail(Error("body was read"));
  }
  bool read = false;
};

struct TestRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Sent chunked: no declared length.
  bool chunked = false;
  // A declared length other than the body's size.
  std::optional<uint64_t> declared_length{};
  // Replaces the body stream.
  Reader* body_reader = nullptr;
  // Adds "Authorization: Bearer <secret>".
  std::string bearer{};
};

// Records what a handler sends. Headers are taken when the status goes out,
// as a real connection does.
class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;

  int status = 0;  // 0 until a status went out
  int write_header_calls = 0;
  http::Headers sent_headers;
  std::string body;
  // Write throws this, to fail a handler after its status went out.
  bool throw_on_write = false;

 private:
  http::Headers header_;
};

struct Response {
  int status = 0;
  int write_header_calls = 0;
  http::Headers headers;
  std::string body;

  // The envelope; fails the test when the body is not a JSON object.
  json::object Envelope() const;
  int64_t Code() const { return Envelope().at("code").as_int64(); }
  std::string Msg() const { return std::string(Envelope().at("msg").as_string()); }
  json::object Data() const { return Envelope().at("data").as_object(); }
};

// Captures the handler's log as parsed events.
class LogCapture {
 public:
  LogCapture();
  std::shared_ptr<logging::Logger> logger() const { return logger_; }
  // Every event, in order.
  std::vector<json::object> Events() const;
  // The events with this msg.
  std::vector<json::object> Events(std::string_view msg) const;
  std::string Text() const { return out_.str(); }

 private:
  StringWriter out_;
  std::shared_ptr<logging::Logger> logger_;
};

// A JSON text's content (a non-text value as its JSON), and an integer
// (-1 when the value is none), for comparing with C++ values.
std::string S(const json::value& v);
int64_t I(const json::value& v);

// The attribute names of an event after time, level and msg, in order.
std::vector<std::string> AttrNames(const json::object& event);

Response Serve(http::Handler& handler, const TestRequest& request);

// --- Fakes -----------------------------------------------------------------

// Knows kAdminSecret, kDeploySecret (active) and kRevokedSecret (revoked).
class FakeTokens final : public TokenStore {
 public:
  Result<token::Token> Authenticate(const Context& ctx, std::string_view secret) override;
  Result<std::vector<token::Token>> List(const Context& ctx) override;
  Result<token::Revealed> Reveal(const Context& ctx, std::string_view id) override;

  std::atomic<int> authenticate_calls{0};
  std::optional<Error> authenticate_error;  // returned instead of a lookup
  std::function<Result<std::vector<token::Token>>()> list;
  std::function<Result<token::Revealed>(std::string_view)> reveal;
};

class FakeReleases final : public ReleaseService {
 public:
  Result<release::ActivateResult> Activate(const Context& ctx, const std::string& id) override;
  Result<release::ListResult> List(const Context& ctx) override;
  Result<release::PublishResult> Publish(const Context& ctx, release::PublishRequest& request,
                                         const token::Token& token, release::PublishOptions options) override;

  std::function<Result<release::ActivateResult>(const std::string&)> activate;
  std::function<Result<release::ListResult>()> list;
  std::function<Result<release::PublishResult>(release::PublishRequest&, const token::Token&)> publish;
  std::vector<release::PublishOptions> publish_calls;
};

class FakeAssets final : public AssetService {
 public:
  Result<asset::HeadResult> Head(const Context& ctx, std::string_view key) override;
  Result<asset::PutResult> Put(const Context& ctx, std::string_view key, Reader* body) override;
  int64_t Limit() const override { return limit; }

  int64_t limit = 0;
  std::function<Result<asset::HeadResult>(std::string_view)> head;
  // Gets the whole body, or the read's error.
  std::function<Result<asset::PutResult>(std::string_view, Result<std::string>)> put;
  int put_calls = 0;
};

class FakeMaintenance final : public MaintenanceService {
 public:
  Result<release::GCResult> GC(const Context& ctx, bool dry_run) override;
  Result<asset::RepairResult> Repair(const Context& ctx, std::string_view key, Reader* body) override;

  std::function<Result<release::GCResult>(bool)> gc;
  std::function<Result<asset::RepairResult>(std::string_view, Result<std::string>)> repair;
  std::vector<bool> gc_calls;
};

// Reads r to its end.
Result<std::string> ReadAll(Reader& r);

// A handler over fakes (all present) and a captured log.
struct Fixture {
  Fixture();
  std::shared_ptr<Handler> Build();
  Response Do(const TestRequest& request) { return Serve(*Build(), request); }

  LogCapture log;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<FakeReleases> releases = std::make_shared<FakeReleases>();
  std::shared_ptr<FakeAssets> assets = std::make_shared<FakeAssets>();
  std::shared_ptr<FakeMaintenance> maintenance = std::make_shared<FakeMaintenance>();
  HandlerOptions options;  // services are taken from the members above by Build
  bool no_tokens = false, no_releases = false, no_assets = false, no_maintenance = false;
};

}  // namespace vira::api::testing
