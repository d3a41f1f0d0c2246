// The sockets and the poller as the HTTP transport uses them, on every
// system: a client connects from this process (testing/tcp.h), the rest goes
// through the platform's own calls.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/poller.h"
#include "testing/matchers.h"
#include "testing/tcp.h"

namespace vira::platform {
namespace {

using namespace std::chrono_literals;
using testing::ConnectTCP;

// A listener on 127.0.0.1:0 and one accepted connection to it.
struct Connected {
  Listener listener;
  UniqueFd client;  // the connecting side
  UniqueFd server;  // what Accept gave
};

Connected Connect() {
  Connected c;
  auto l = ListenTCP("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  c.listener = std::move(*l);
  c.client = ConnectTCP(c.listener.addr);
  // The listener does not block: wait until the connection is there.
  auto ready = WaitReadable({c.listener.fd.get()}, 20000);
  if (!ready || *ready != 1u) throw std::runtime_error("no connection to accept");
  auto s = Accept(c.listener.fd.get());
  if (!s) throw std::runtime_error(s.error().message());
  c.server = std::move(*s);
  return c;
}

std::string ReceiveAll(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    auto n = Receive(fd, buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(ListenTCP, RefusesMalformedAddresses) {
  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: invalid port"},
      {"127.0.0.1:-1", "address 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"::1:80", "address ::1:80: invalid address"},
      {"[::1:80", "address [::1:80: invalid address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_THAT(ListenTCP(c.addr), testing::HasErrorMessage(c.want));
  }
}

TEST(ListenTCP, ReportsThePortAndKeepsOthersOffIt) {
  auto first = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->addr.starts_with("127.0.0.1:"));
  EXPECT_NE(first->addr, "127.0.0.1:0");

  auto second = ListenTCP(first->addr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("bind: ")) << second.error().message();
  EXPECT_TRUE(IsErrno(second.error(), EADDRINUSE)) << second.error().message();
}

TEST(Accept, NothingPendingIsRetriedNotBlockedOn) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  auto none = Accept(l->fd.get());
  ASSERT_FALSE(none);
  EXPECT_EQ(ClassifyAcceptError(none.error()), AcceptFailure::kRetry) << none.error().message();
  EXPECT_EQ(ClassifyAcceptError(Error("not a system error")), AcceptFailure::kFatal);
}

TEST(Connection, CarriesBytesBothWaysUntilThePeerCloses) {
  Connected c = Connect();
  EXPECT_EQ(PeerAddr(c.server.get()).substr(0, 10), "127.0.0.1:");
  TuneConnection(c.server.get());

  ASSERT_THAT(SendAll(c.server.get(), {"HTTP/1.1 ", "", "200 OK\r\n", std::string(300000, 'x')}), testing::IsOk());
  EXPECT_EQ(ReceiveAll(c.client.get(), 300017), "HTTP/1.1 200 OK\r\n" + std::string(300000, 'x'));

  // The accepted socket blocks: the read waits for the bytes instead of
  // failing because none are there yet.
  auto reader = std::async(std::launch::async, [&] { return ReceiveAll(c.server.get(), 5); });
  ASSERT_THAT(SendAll(c.client.get(), {"hello"}), testing::IsOk());
  EXPECT_EQ(reader.get(), "hello");

  ShutdownSocket(c.client.get(), Shutdown::kWrite);
  char buf[16];
  auto end = Receive(c.server.get(), buf);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

TEST(Connection, ClosingTheOwnerEndsThePeersStream) {
  Connected c = Connect();
  c.server.Reset();
  char buf[16];
  auto n = Receive(c.client.get(), buf);
  EXPECT_TRUE(n ? *n == 0 : IsErrno(n.error(), ECONNRESET)) << (n ? "bytes" : n.error().message());
}

// The watchdog's way to end a connection whose thread blocks in a read:
// the read returns the end of the stream, as after the peer closed.
TEST(Connection, ShutdownFromAnotherThreadEndsABlockedRead) {
  Connected c = Connect();
  auto reader = std::async(std::launch::async, [&]() -> Result<size_t> {
    char buf[16];
    return Receive(c.server.get(), buf);
  });
  // Gives the reader time to block; the result is the same if it has not.
  std::this_thread::sleep_for(100ms);
  ShutdownSocket(c.server.get(), Shutdown::kBoth);
  if (reader.wait_for(20s) != std::future_status::ready) {
    c.client.Reset();  // ends the read, so that the test can fail rather than hang
    FAIL() << "the read did not end";
  }
  auto n = reader.get();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  // And a socket shut down counts as readable, so that a wait for its next
  // request ends too.
  auto ready = WaitReadable({c.server.get()}, 20000);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(*ready, 1u);
}

TEST(Wakeup, StaysReadableOnceSignalled) {
  auto wake = Wakeup::Create();
  ASSERT_TRUE(wake) << wake.error().message();
  auto before = WaitReadable({wake->fd()}, 0);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(*before, 0u);
  wake->Signal();
  wake->Signal();
  for (int i = 0; i < 2; ++i) {
    auto after = WaitReadable({wake->fd()}, 20000);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, 1u);
  }
}

TEST(Wakeup, EndsAWaitInAnotherThread) {
  auto wake = Wakeup::Create();
  ASSERT_TRUE(wake) << wake.error().message();
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  auto waiter = std::async(std::launch::async, [&] { return WaitReadable({l->fd.get(), wake->fd()}, -1); });
  wake->Signal();
  auto ready = waiter.get();
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(*ready, 2u) << "only the wake-up, the second descriptor";
}

constexpr uint64_t kWakeKey = 1;
constexpr uint64_t kConnKey = 7;

std::vector<uint64_t> WaitKeys(Poller& poller, int timeout_ms) {
  uint64_t keys[8];
  auto n = poller.Wait(keys, timeout_ms);
  if (!n) throw std::runtime_error(n.error().message());
  return std::vector<uint64_t>(keys, keys + *n);
}

TEST(Poller, WatchReportsForAsLongAsReadable) {
  auto poller = Poller::Create();
  ASSERT_TRUE(poller) << poller.error().message();
  auto wake = Wakeup::Create();
  ASSERT_TRUE(wake) << wake.error().message();
  ASSERT_THAT(poller->Watch(wake->fd(), kWakeKey), testing::IsOk());
  EXPECT_FALSE(poller->Watch(wake->fd(), kWakeKey)) << "watched twice";
  EXPECT_EQ(WaitKeys(*poller, 0), std::vector<uint64_t>{});
  wake->Signal();
  EXPECT_EQ(WaitKeys(*poller, -1), std::vector<uint64_t>{kWakeKey});
  EXPECT_EQ(WaitKeys(*poller, -1), std::vector<uint64_t>{kWakeKey});
}

// A report is for input that came since the last one: unread input is not
// reported again (an edge on Linux, a disarmed entry elsewhere), new input
// after Rearm is.
TEST(Poller, WatchInputReportsNewInputAfterRearm) {
  Connected c = Connect();
  auto poller = Poller::Create();
  ASSERT_TRUE(poller) << poller.error().message();
  ASSERT_THAT(poller->WatchInput(c.server.get(), kConnKey), testing::IsOk());
  EXPECT_FALSE(poller->WatchInput(c.server.get(), kConnKey)) << "added twice";
  EXPECT_EQ(WaitKeys(*poller, 0), std::vector<uint64_t>{}) << "reported before any input";

  ASSERT_THAT(SendAll(c.client.get(), {"GET"}), testing::IsOk());
  EXPECT_EQ(WaitKeys(*poller, -1), std::vector<uint64_t>{kConnKey});
  EXPECT_EQ(WaitKeys(*poller, 0), std::vector<uint64_t>{}) << "unread input reported twice";
  ASSERT_THAT(poller->Rearm(c.server.get(), kConnKey), testing::IsOk());
  ASSERT_THAT(SendAll(c.client.get(), {" /"}), testing::IsOk());
  EXPECT_EQ(WaitKeys(*poller, 1000), std::vector<uint64_t>{kConnKey}) << "new input after Rearm";

  poller->Forget(c.server.get());
  ASSERT_THAT(poller->WatchInput(c.server.get(), kConnKey), testing::IsOk()) << "added anew after Forget";
}

// What a connection's server reads first: what has arrived, without
// waiting for more.
TEST(ReceiveReady, TakesWhatHasArrivedWithoutWaiting) {
  Connected c = Connect();
  char buf[16];
  auto none = ReceiveReady(c.server.get(), buf);
  ASSERT_THAT(none, testing::IsOk());
  EXPECT_FALSE(*none) << "nothing has arrived";
  ASSERT_THAT(SendAll(c.client.get(), {"GET"}), testing::IsOk());
  ASSERT_EQ(WaitReadable({c.server.get()}, 5000).value_or(0), 1u);
  auto got = ReceiveReady(c.server.get(), buf);
  ASSERT_THAT(got, testing::IsOk());
  ASSERT_TRUE(*got);
  EXPECT_EQ(std::string_view(buf, **got), "GET");
  c.client.Reset();
  ASSERT_EQ(WaitReadable({c.server.get()}, 5000).value_or(0), 1u);
  auto end = ReceiveReady(c.server.get(), buf);
  ASSERT_THAT(end, testing::IsOk());
  EXPECT_EQ(*end, std::optional<size_t>(0)) << "the end of the stream";
}

// The server's workers all wait in one poller: each report of a connection
// goes to exactly one of them, however many wait.
TEST(Poller, SeveralWaitersShareAReport) {
  Connected c = Connect();
  auto poller = Poller::Create();
  ASSERT_TRUE(poller) << poller.error().message();
  ASSERT_THAT(poller->WatchInput(c.server.get(), kConnKey), testing::IsOk());
  std::atomic<int> reports = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      uint64_t key = 0;
      auto n = poller->Wait({&key, 1}, 500);
      if (n && *n == 1 && key == kConnKey) ++reports;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all of them waiting, most likely
  ASSERT_THAT(SendAll(c.client.get(), {"GET"}), testing::IsOk());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(reports, 1);
}

// The accept loop waits while workers park connections, the watchdog shuts
// them down and finished ones are forgotten: each change reaches the wait
// under way.
TEST(Poller, ChangesReachAWaitUnderWay) {
  struct Case {
    const char* name;
    // Done by another thread while the poller waits; the key it should see.
    std::function<void(Poller&, Connected&, Wakeup&)> change;
    uint64_t want;
  };
  const Case cases[] = {
      {"a socket with input added",
       [](Poller& p, Connected& c, Wakeup&) {
         ASSERT_THAT(SendAll(c.client.get(), {"GET"}), testing::IsOk());
         ASSERT_THAT(p.WatchInput(c.server.get(), kConnKey), testing::IsOk());
       },
       kConnKey},
      {"a watched socket shut down",
       [](Poller& p, Connected& c, Wakeup&) {
         ASSERT_THAT(p.WatchInput(c.server.get(), kConnKey), testing::IsOk());
         std::this_thread::sleep_for(50ms);  // the wait takes the socket in first, most likely
         ShutdownSocket(c.server.get(), Shutdown::kBoth);
       },
       kConnKey},
      {"a watched socket forgotten, then closed",
       [](Poller& p, Connected& c, Wakeup& w) {
         ASSERT_THAT(p.WatchInput(c.server.get(), kConnKey), testing::IsOk());
         std::this_thread::sleep_for(50ms);
         p.Forget(c.server.get());
         c.server.Reset();
         c.client.Reset();  // input the poller must no longer look at
         w.Signal();
       },
       kWakeKey},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connected c = Connect();
    auto poller = Poller::Create();
    ASSERT_TRUE(poller) << poller.error().message();
    auto wake = Wakeup::Create();
    ASSERT_TRUE(wake) << wake.error().message();
    ASSERT_THAT(poller->Watch(wake->fd(), kWakeKey), testing::IsOk());
    auto waiter = std::async(std::launch::async, [&] { return WaitKeys(*poller, -1); });
    tc.change(*poller, c, *wake);
    if (waiter.wait_for(20s) != std::future_status::ready) {
      wake->Signal();  // ends the wait, so that the test can fail rather than hang
      waiter.wait();
      ADD_FAILURE() << "the wait did not end";
      continue;
    }
    EXPECT_EQ(waiter.get(), std::vector<uint64_t>{tc.want});
  }
}

}  // namespace
}  // namespace vira::platform
