#include "logging/logger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "testing/time_zone.h"

namespace vira::logging {
namespace {

// Log lines carry local time; pin the zone so the text is predictable.
class LoggerTest : public ::testing::Test {
 protected:
  vira::testing::ScopedTimeZone utc_{"UTC0"};
  static SystemTime At(int64_t unix_nanos) { return SystemTime(std::chrono::nanoseconds(unix_nanos)); }
};

TEST_F(LoggerTest, LineFormatAndAttributeTypes) {
  StringWriter out;
  Logger log(out, [] { return At(1763000000'500000000); });
  log.Info("vira listening", {{"address", "127.0.0.1:8080"},
                              {"count", 3},
                              {"ok", true},
                              {"took", std::chrono::milliseconds(1500)},
                              {"err", Error("boom \"x\"")},
                              {"at", At(1763000000'000000000)}});
  EXPECT_EQ(out.str(),
            "{\"time\":\"2025-11-13T02:13:20.5Z\",\"level\":\"INFO\",\"msg\":\"vira listening\","
            "\"address\":\"127.0.0.1:8080\",\"count\":3,\"ok\":true,\"took\":1500000000,"
            "\"err\":\"boom \\\"x\\\"\",\"at\":\"2025-11-13T02:13:20Z\"}\n");
}

TEST_F(LoggerTest, DropsDebugAndNamesLevels) {
  StringWriter out;
  Logger log(out, [] { return At(0); });
  log.Debug("hidden");
  log.Warn("w");
  log.Error("e");
  EXPECT_EQ(out.str(),
            "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"WARN\",\"msg\":\"w\"}\n"
            "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"ERROR\",\"msg\":\"e\"}\n");
}

TEST_F(LoggerTest, NonUTCOffset) {
  vira::testing::ScopedTimeZone zone("CST-8");  // a rule, which Windows reads too
  StringWriter out;
  Logger log(out, [] { return At(123'000000000); });
  log.Info("m");
  EXPECT_EQ(out.str(), "{\"time\":\"1970-01-01T08:02:03+08:00\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

TEST(JSONString, Escaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain <&>", "\"plain <&>\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      // Plain runs between escapes, a sequence cut short by a plain byte, DEL.
      {"a\xc3\xa9"
       "b\"c\n",
       "\"a\xc3\xa9"
       "b\\\"c\\n\""},
      {"\xe2\x82z", "\"\xef\xbf\xbd\xef\xbf\xbdz\""},
      {"x\x7fy", "\"x\x7fy\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// A writer that records each Write call separately.
struct Recorder : Writer {
  std::mutex mu;
  std::vector<std::string> writes;
  Result<void> Write(std::string_view d) override {
    std::lock_guard l(mu);
    writes.emplace_back(d);
    return Ok();
  }
};

TEST(Logger, ConcurrentLinesNeverInterleave) {
  Recorder rec;
  Logger log(rec);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.Info("event", {{"payload", std::string(100, 'x')}});
    });
  for (auto& th : threads) th.join();
  // Every write holds whole lines (a busy logger batches several), and
  // every line arrives once.
  std::string all;
  for (const auto& w : rec.writes) {
    EXPECT_EQ(w.back(), '\n');
    all += w;
  }
  EXPECT_LE(rec.writes.size(), 1600u);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1600);
  const std::string line = R"("msg":"event","payload":")" + std::string(100, 'x') + "\"}";
  size_t lines = 0;
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1, ++lines)
    EXPECT_TRUE(std::string_view(all).substr(at, nl - at).ends_with(line)) << all.substr(at, nl - at);
  EXPECT_EQ(lines, 1600u);
}

// A thread that logs while another writes does not wait for that write; its
// line follows in the writer's next write, and Flush waits for it.
TEST(Logger, LinesLoggedDuringAWriteFollowItAndFlushWaitsForThem) {
  struct Gate : Writer {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    std::vector<std::string> writes;
    Result<void> Write(std::string_view d) override {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      writes.emplace_back(d);
      return Ok();
    }
  } gate;
  Logger log(gate);
  std::thread first([&] { log.Info("first"); });
  {
    std::unique_lock l(gate.mu);
    gate.cv.wait(l, [&] { return gate.entered; });
  }
  log.Info("second");  // returns while "first" is still being written
  log.Info("third");
  {
    std::lock_guard l(gate.mu);
    EXPECT_TRUE(gate.writes.empty());
    gate.open = true;
    gate.cv.notify_all();
  }
  log.Flush();
  first.join();
  std::lock_guard l(gate.mu);
  ASSERT_EQ(gate.writes.size(), 2u);
  EXPECT_NE(gate.writes[0].find("\"msg\":\"first\""), std::string::npos);
  EXPECT_NE(gate.writes[1].find("\"msg\":\"second\""), std::string::npos);
  EXPECT_LT(gate.writes[1].find("second"), gate.writes[1].find("third"));
}

// Lines held on a thread are written together when the outermost hold ends;
// another logger's lines, and another thread's, are not held.
TEST(Logger, HeldLinesAreWrittenTogetherWhenTheHoldEnds) {
  Recorder rec, other_rec;
  Logger log(rec), other(other_rec);
  {
    auto held = log.Hold();
    log.Info("one");
    {
      auto inner = log.Hold();
      log.Info("two");
    }
    other.Info("elsewhere");
    std::thread([&] { log.Info("other thread"); }).join();
    auto nothing = log.Hold(false);
    log.Info("three");
    EXPECT_EQ(other_rec.writes.size(), 1u);
    ASSERT_EQ(rec.writes.size(), 1u);
    EXPECT_NE(rec.writes[0].find("other thread"), std::string::npos);
  }
  ASSERT_EQ(rec.writes.size(), 2u);
  const std::string& lines = rec.writes[1];
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_LT(lines.find("\"one\""), lines.find("\"two\""));
  EXPECT_LT(lines.find("\"two\""), lines.find("\"three\""));
  {
    auto nothing = log.Hold(false);
    log.Info("four");
    EXPECT_EQ(rec.writes.size(), 3u);
  }
}

}  // namespace
}  // namespace vira::logging
