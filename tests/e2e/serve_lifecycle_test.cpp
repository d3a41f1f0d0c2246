// The service process as an operator sees it: one instance per data
// directory, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "curl.h"
#include "testing/subprocess.h"
#include "vira_server.h"

namespace vira::e2e {
namespace {

TEST(ServeE2E, SecondInstanceIsRefusedAndSigtermStopsTheFirst) {
  ViraServer s;

  auto second = vira::testing::RunProcess(VIRA_BINARY, {"serve", "--http-addr", "127.0.0.1:0"}, s.dir().path());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "vira: vira data directory is already in use: " + s.data_dir() + "/vira.lock\n");

  CurlResult health = Curl(s.dir().path(), {s.url("/healthz")});
  EXPECT_EQ(health.status, 200) << health.err;
  EXPECT_EQ(health.Header("Cache-Control"), "no-store");
  EXPECT_EQ(health.body, "{\"code\":0,\"msg\":\"\",\"data\":{\"status\":\"ok\"}}\n");

  EXPECT_EQ(s.Stop(), 0);
  const std::string log = s.Stderr();
  ASSERT_TRUE(log.ends_with("\n")) << log;
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  boost::json::object event = boost::json::parse(last).as_object();
  EXPECT_EQ(event.at("level"), "INFO");
  EXPECT_EQ(event.at("msg"), "vira stopped");
  EXPECT_EQ(event.at("reason"), "context_cancelled");

  // The lock went with the process: a new service on the data directory
  // gets past it and fails only at listening, on a port that another
  // service holds.
  ViraServer other;
  auto again = vira::testing::RunProcess(VIRA_BINARY, {"serve", "--http-addr", other.address()}, s.dir().path());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(again.err.starts_with("vira: listen on " + other.address() + ": ")) << again.err;
}

}  // namespace
}  // namespace vira::e2e
