// The assembled service in-process: the bound address, graceful and forced
// shutdown around a running request, and what a failed start leaves held.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "database/database.h"
#include "http/test_util.h"
#include "instance/instance.h"
#include "logging/logger.h"
#include "platform/socket.h"
#include "rideroru/rideroru.h"
#include "server/server.h"
#include "testing/temp_dir.h"
#include "token/store.h"

namespace vira::server {
namespace {

namespace json = boost::json;
using http::testing::RawConn;
using vira::testing::TempDir;

// How long a test waits for something that should happen at once; only a
// broken service ever waits this long.
constexpr auto kPatience = std::chrono::seconds(20);

// The service's log, readable while the service is writing it.
class LogSink final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      text_.append(data);
    }
    cv_.notify_all();
    return Ok();
  }

  // Every event with this msg, parsed, in order.
  std::vector<json::object> Events(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<json::object> events;
    size_t start = 0;
    for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      json::object event = json::parse(std::string_view(text_).substr(start, end - start)).as_object();
      if (event.at("msg").as_string() == msg) events.push_back(std::move(event));
    }
    return events;
  }

  // Waits until an event with this msg has been written.
  bool WaitFor(std::string_view msg) {
    std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos; });
  }

  // The msg of the last event.
  std::string LastMsg() const {
    std::lock_guard lock(mu_);
    size_t end = text_.rfind('\n');
    if (end == std::string::npos) return "";
    size_t start = text_.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return std::string(json::parse(std::string_view(text_).substr(start, end - start)).at("msg").as_string());
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A fresh data directory holding one admin token; the secret is returned.
std::string PrepareDataDir(const std::string& data_dir) {
  EXPECT_TRUE(rideroru::EnsureRoot(data_dir));
  rideroru::Layout layout = rideroru::ResolveLayout(data_dir);
  EXPECT_TRUE(rideroru::CreateDirectories(layout));
  auto db = database::Open(Context::Background(), layout.Database);
  if (!db) throw std::runtime_error(db.error().message());
  auto created = token::NewStore(**db).Create(Context::Background(), "admin", token::kAdmin);
  if (!created) throw std::runtime_error(created.error().message());
  EXPECT_TRUE((*db)->Close());
  return created->Plaintext;
}

config::VIRA ConfigFor(const std::string& data_dir) {
  config::VIRA cfg;
  cfg.DataDir = data_dir;
  cfg.HTTPAddr = "127.0.0.1:0";
  return cfg;
}

// Serve on a thread of its own, with a cancellable context and its log kept.
class RunningServer {
 public:
  RunningServer(const config::VIRA& cfg, std::chrono::nanoseconds shutdown_timeout = {})
      : source_(Context::Background()) {
    server_.Logger = std::make_shared<logging::Logger>(log_);
    server_.Version = "9.9.9-test";
    server_.ShutdownTimeout = shutdown_timeout;
    server_.Ready = [this](const std::string& address) { Settle(address); };
    thread_ = std::thread([this, cfg] {
      result_ = server_.Serve(source_.context(), cfg);
      Settle("");
    });
  }
  ~RunningServer() {
    source_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // The address offered to Ready; "" when Serve ended without offering one.
  std::string Address() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [this] { return address_.has_value(); });
    return address_.value_or("");
  }
  // Asks the service to stop; does not wait.
  void Cancel() { source_.Cancel(); }
  // Waits for Serve to return.
  Result<void> Join() {
    thread_.join();
    return *result_;
  }
  Result<void> Stop() {
    Cancel();
    return Join();
  }
  LogSink& log() { return log_; }

 private:
  void Settle(const std::string& address) {
    std::lock_guard lock(mu_);
    if (!address_) address_ = address;
    cv_.notify_all();
  }

  LogSink log_;
  Server server_;
  ContextSource source_;
  std::thread thread_;
  std::optional<Result<void>> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> address_;
};

// True when nobody holds the instance lock of data_dir any more.
bool LockIsFree(const std::string& data_dir) {
  auto lock = instance::Acquire(rideroru::ResolveLayout(data_dir).Lock);
  return lock.has_value();
}

std::string AssetPutHead(const std::string& secret, const std::string& hash, size_t length) {
  return "PUT /api/v1/assets/" + hash + ".png HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + secret +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(ServeTest, OffersBoundAddressServesAndStopsCleanly) {
  TempDir dir;
  const std::string data_dir = dir / "data";
  RunningServer server(ConfigFor(data_dir));
  const std::string address = server.Address();
  ASSERT_TRUE(std::regex_match(address, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << address;

  auto listening = server.log().Events("vira listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].at("address").as_string(), address);
  EXPECT_EQ(listening[0].at("data_dir").as_string(), data_dir);
  EXPECT_EQ(listening[0].at("version").as_string(), "9.9.9-test");
  EXPECT_FALSE(LockIsFree(data_dir));

  // The health check reaches the database; the connection then idles.
  RawConn idle(address);
  ASSERT_TRUE(idle.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto health = idle.ReadResponse();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"code\":0,\"msg\":\"\",\"data\":{\"status\":\"ok\"}}\n");

  // An idle keep-alive connection does not hold the shutdown up.
  auto stopped = server.Stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(idle.WaitClosed());
  auto events = server.log().Events("vira stopped");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("reason").as_string(), "context_cancelled");
  EXPECT_EQ(server.log().LastMsg(), "vira stopped");
  EXPECT_TRUE(LockIsFree(data_dir));
}

// A context that ends by its deadline ends the service as a cancellation does,
// although no stop token reports a deadline.
TEST(ServeTest, ContextDeadlineStopsTheServiceGracefully) {
  TempDir dir;
  LogSink log;
  Server server;
  server.Logger = std::make_shared<logging::Logger>(log);
  ContextSource ctx = ContextSource::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto result = server.Serve(ctx.context(), ConfigFor(dir / "data"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(log.LastMsg(), "vira stopped");
}

// A request that is receiving its body when the service is asked to stop: its
// context is cancelled at once, so the upload fails at its next block; the
// graceful shutdown waits for the answer. Zero and negative timeouts mean the
// default, not "no time at all".
TEST(ServeTest, ShutdownCancelsAndWaitsForARunningRequest) {
  const std::chrono::nanoseconds timeouts[] = {std::chrono::nanoseconds(0), std::chrono::seconds(-1),
                                               std::chrono::seconds(3)};
  for (auto timeout : timeouts) {
    SCOPED_TRACE(timeout.count());
    TempDir dir;
    const std::string data_dir = dir / "data";
    const std::string secret = PrepareDataDir(data_dir);
    RunningServer server(ConfigFor(data_dir), timeout);
    const std::string address = server.Address();
    ASSERT_NE(address, "");

    const std::string content(100000, 'x');
    const std::string hash = Sha256Hex(content);
    auto upload = std::make_unique<RawConn>(address);
    ASSERT_TRUE(upload->Send(AssetPutHead(secret, hash, content.size()) + content.substr(0, 1000)));
    ASSERT_TRUE(server.log().WaitFor("asset operation"));

    server.Cancel();
    ASSERT_TRUE(upload->Send(content.substr(1000)));
    auto answer = upload->ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_NE(answer->body.find("\"msg\":\"asset operation failed\""), std::string::npos) << answer->body;
    upload.reset();  // the server may still be reading what the store left unread

    auto stopped = server.Join();
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(server.log().LastMsg(), "vira stopped");
    EXPECT_FALSE(std::filesystem::exists(data_dir + "/assets/" + hash.substr(0, 2) + "/" + hash + ".png"));
    EXPECT_TRUE(LockIsFree(data_dir));
  }
}

TEST(ServeTest, RequestStillRunningAtTheShutdownDeadlineIsCutOff) {
  TempDir dir;
  const std::string data_dir = dir / "data";
  const std::string secret = PrepareDataDir(data_dir);
  RunningServer server(ConfigFor(data_dir), std::chrono::milliseconds(200));
  const std::string address = server.Address();
  ASSERT_NE(address, "");

  // The client sends part of the body and then nothing more.
  RawConn upload(address);
  ASSERT_TRUE(upload.Send(AssetPutHead(secret, std::string(64, 'a'), 100000) + std::string(1000, 'x')));
  ASSERT_TRUE(server.log().WaitFor("asset operation"));
  // Lets the handler reach its wait for the rest of the body; the checks
  // below hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto stopped = server.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "shutdown http server: context deadline exceeded");
  EXPECT_TRUE(Is(stopped.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(server.log().Events("vira stopped").empty());
  // Whether the handler noticed the cancellation in time to answer or was
  // still waiting for the body, the connection is gone now.
  if (upload.ReadResponse()) {
    EXPECT_TRUE(upload.WaitClosed());
  }
  EXPECT_TRUE(LockIsFree(data_dir));
}

TEST(ServeTest, SecondServeOnTheSameDataDirFailsAndLeavesTheFirstServing) {
  TempDir dir;
  const std::string data_dir = dir / "data";
  RunningServer first(ConfigFor(data_dir));
  const std::string address = first.Address();
  ASSERT_NE(address, "");

  LogSink second_log;
  Server second;
  second.Logger = std::make_shared<logging::Logger>(second_log);
  bool offered = false;
  second.Ready = [&](const std::string&) { offered = true; };
  auto refused = second.Serve(Context::Background(), ConfigFor(data_dir));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), instance::ErrDataDirectoryInUse));
  EXPECT_EQ(refused.error().message(), "vira data directory is already in use: " + data_dir + "/vira.lock");
  EXPECT_FALSE(offered);
  EXPECT_TRUE(second_log.Events("vira listening").empty());

  RawConn health(address);
  ASSERT_TRUE(health.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto answer = health.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(first.Stop());
}

// What a crash left that needs no database goes before the database opens:
// on a disk such a leftover filled, the database could not open at all.
TEST(ServeTest, LeftoversGoBeforeTheDatabaseOpens) {
  TempDir dir;
  const std::string data_dir = dir / "data";
  std::filesystem::create_directories(data_dir + "/releases/.stage-20260101T000001Z-0000a1-7/release");
  std::filesystem::create_directories(data_dir + "/releases/.upload-9");
  vira::testing::WriteFileText(data_dir + "/releases/.upload-9/artifact.tar.gz", "partial");
  std::filesystem::create_directories(data_dir + "/vira.db");  // cannot be opened as a database
  Server server;
  LogSink log;
  server.Logger = std::make_shared<logging::Logger>(log);
  auto result = server.Serve(Context::Background(), ConfigFor(data_dir));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("open sqlite database: ")) << result.error().message();
  EXPECT_EQ(vira::testing::ListDir(data_dir + "/releases"), std::set<std::string>{});
}

TEST(ServeTest, ListenFailureNamesTheConfiguredAddressAndReleasesTheLock) {
  // A port that is taken.
  auto taken = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().message();
  const std::string address = taken->addr;

  TempDir dir;
  const std::string data_dir = dir / "data";
  config::VIRA cfg = ConfigFor(data_dir);
  cfg.HTTPAddr = address;
  LogSink log;
  Server server;
  server.Logger = std::make_shared<logging::Logger>(log);
  auto result = server.Serve(Context::Background(), cfg);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("listen on " + address + ": ")) << result.error().message();
  EXPECT_TRUE(log.Events("vira listening").empty());
  EXPECT_TRUE(LockIsFree(data_dir));
}

}  // namespace
}  // namespace vira::server
