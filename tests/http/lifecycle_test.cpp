// Listening, deadlines, and the ways a server stops.
#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The thread snapshot, which needs <windows.h> first.
#include <tlhelp32.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/syserror.h"
#include "test_util.h"

namespace vira::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;

std::string Get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path); }

void Ok200(ResponseWriter& w, Request&) { (void)w.Write("ok"); }

ServerOptions OkOptions() {
  ServerOptions options;
  options.handler = std::make_shared<HandlerFunc>(Ok200);
  return options;
}

TEST(Listen, BindsAndReportsTheAddress) {
  Server server(OkOptions());
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_TRUE(addr->starts_with("127.0.0.1:"));
  EXPECT_NE(*addr, "127.0.0.1:0");

  Server second(OkOptions());
  auto taken = second.Listen(*addr);
  ASSERT_FALSE(taken);
#ifdef _WIN32
  // The reason in the system's own words, which Windows words its way.
  EXPECT_TRUE(taken.error().message().starts_with("bind: ")) << taken.error().message();
#else
  EXPECT_EQ(taken.error().message(), "bind: address already in use");
#endif
  EXPECT_TRUE(IsErrno(taken.error(), EADDRINUSE));

  EXPECT_FALSE(server.Listen("127.0.0.1:0")) << "a second Listen";
}

TEST(Listen, RefusesMalformedAddresses) {
  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
      {"::1:80", "address ::1:80: invalid address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Server server(OkOptions());
    auto addr = server.Listen(c.addr);
    ASSERT_FALSE(addr);
    EXPECT_EQ(addr.error().message(), c.want);
  }
}

TEST(Listen, ServeWithoutListenFails) {
  Server server(OkOptions());
  auto served = server.Serve();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "http: server is not listening");
}

// A client that sends its request header one byte at a time is cut off once
// the header time is up, and its handler never runs.
TEST(Deadlines, SlowHeaderIsCutOff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds header_timeout;
    std::chrono::milliseconds pace;
    bool after_first_request;
  };
  const Case cases[] = {
      {"one byte a second, default limit", 5000ms, 1000ms, false},
      {"second request on a kept-alive connection", 1000ms, 100ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    ServerOptions options;
    options.read_header_timeout = c.header_timeout;
    TestServer server(
        [&](ResponseWriter& w, Request& r) {
          ++calls;
          Ok200(w, r);
        },
        options);
    RawConn conn(server.addr());
    if (c.after_first_request) {
      ASSERT_TRUE(conn.Send(Get("/first")));
      ASSERT_TRUE(conn.ReadResponse());
    }
    // Ends long after the limit, should the server not cut it short.
    const std::string header = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(60, 'a') + "\r\n\r\n";
    size_t sent = 0;
    for (; sent < header.size(); ++sent) {
      if (!conn.Send(header.substr(sent, 1))) break;
      std::this_thread::sleep_for(c.pace);
      if (conn.PeerClosed()) break;
    }
    EXPECT_LT(sent, header.size());
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_EQ(calls, c.after_first_request ? 1 : 0);
  }
}

TEST(Deadlines, IdleKeepAliveConnectionIsClosed) {
  ServerOptions options;
  options.idle_timeout = 200ms;
  TestServer server(Ok200, options);
  RawConn conn(server.addr());
  ASSERT_TRUE(conn.Send(Get("/")));
  ASSERT_TRUE(conn.ReadResponse());
  EXPECT_TRUE(conn.WaitClosed());
}

// A connection that sends again leaves the idle order wherever it stood
// and joins it at the end; the others keep their turn.
TEST(Deadlines, AConnectionThatSendsAgainGoesIdleAnew) {
  ServerOptions options;
  options.idle_timeout = 600ms;
  TestServer server(Ok200, options);
  RawConn first(server.addr()), second(server.addr()), third(server.addr());
  for (RawConn* c : {&first, &second, &third}) {
    ASSERT_TRUE(c->Send(Get("/")));
    ASSERT_TRUE(c->ReadResponse());
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(second.Send(Get("/")));
  ASSERT_TRUE(second.ReadResponse());
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_FALSE(second.PeerClosed());  // its idle time began 300 ms later
  EXPECT_TRUE(second.WaitClosed());
}

TEST(Shutdown, WaitsForTheRunningRequest) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> saw_cancel = false;
  std::atomic<bool> shutdown_returned = false;
  std::atomic<bool> returned_too_early = false;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/idle") return Ok200(w, r);
    entered.set_value();
    saw_cancel = r.context.WaitFor(20s) && Is(*r.context.Err(), ErrCanceled);
    released.wait();
    returned_too_early = shutdown_returned.load();
    (void)w.Write("finished");
  });
  RawConn idle(server.addr());
  ASSERT_TRUE(idle.Send(Get("/idle")));
  ASSERT_TRUE(idle.ReadResponse());

  RawConn busy(server.addr());
  ASSERT_TRUE(busy.Send(Get("/busy")));
  entered.get_future().wait();

  ContextSource deadline = ContextSource::WithTimeout(Context::Background(), 20s);
  std::thread stopper([&] {
    auto r = server.server().Shutdown(deadline.context());
    EXPECT_TRUE(r) << r.error().message();
    shutdown_returned = true;
  });
  EXPECT_TRUE(idle.WaitClosed());  // idle connections go at once
  while (!saw_cancel) std::this_thread::sleep_for(10ms);
  release.set_value();

  auto resp = busy.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "finished");
  EXPECT_EQ(resp->Header("Connection"), "close");
  stopper.join();
  EXPECT_FALSE(returned_too_early);
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(server.WaitServe());
}

TEST(Shutdown, ForcesConnectionsClosedAtTheDeadline) {
  std::promise<std::string> read_error;
  std::promise<void> entered;
  TestServer server([&](ResponseWriter& w, Request& r) {
    entered.set_value();
    // Ignores its context: only the forced close ends this read.
    std::string buf(100, '\0');
    auto n = ReadFull(r.Body(), buf);
    read_error.set_value(n ? "" : n.error().message());
    (void)w.Write("never seen");
  });
  RawConn conn(server.addr());
  ASSERT_TRUE(conn.Send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten.."));
  entered.get_future().wait();

  ContextSource deadline = ContextSource::WithTimeout(Context::Background(), 200ms);
  auto r = server.server().Shutdown(deadline.context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  // Shutdown returned, so the handler has finished.
  EXPECT_EQ(read_error.get_future().get(), "read request body: unexpected EOF");
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_TRUE(server.WaitServe());
}

TEST(Shutdown, BaseContextCancelsRequests) {
  ContextSource base(Context::Background());
  ServerOptions options;
  options.base_context = base.context();
  std::promise<void> entered;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        entered.set_value();
        r.context.WaitFor(20s);
        (void)w.Write(r.context.Err() ? r.context.Err()->message() : "not cancelled");
      },
      options);
  RawConn conn(server.addr());
  ASSERT_TRUE(conn.Send(Get("/")));
  entered.get_future().wait();
  base.Cancel();
  auto resp = conn.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "context canceled");
}

TEST(Shutdown, RequestContextEndsWithTheHandler) {
  std::promise<Context> seen;
  TestServer server([&](ResponseWriter& w, Request& r) {
    EXPECT_FALSE(r.context.Done());
    seen.set_value(r.context);
    (void)w.Write("ok");
  });
  RawConn conn(server.addr());
  ASSERT_TRUE(conn.Send(Get("/")));
  ASSERT_TRUE(conn.ReadResponse());
  Context ctx = seen.get_future().get();
  EXPECT_TRUE(ctx.WaitFor(20s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
}

// A handler that waits on its client's behalf hears when the client leaves;
// one that did not ask goes on undisturbed.
TEST(Shutdown, AHangUpCancelsARequestThatAskedForIt) {
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "did not ask");
    std::promise<void> entered;
    std::promise<bool> cancelled;
    TestServer server([&](ResponseWriter& w, Request& r) {
      if (asked) r.CancelOnHangUp();
      entered.set_value();
      cancelled.set_value(r.context.WaitFor(asked ? 20s : 1s));
      (void)w.Write("done");
    });
    {
      RawConn conn(server.addr());
      ASSERT_TRUE(conn.Send(Get("/")));
      entered.get_future().wait();
    }  // the client closes the connection
    EXPECT_EQ(cancelled.get_future().get(), asked);
  }
}

// Idle keep-alive connections each hold a thread but never block others.
TEST(Shutdown, ManyIdleConnections) {
  TestServer server(Ok200);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConn>(server.addr()));
    ASSERT_TRUE(idle.back()->Send(Get("/")));
    ASSERT_TRUE(idle.back()->ReadResponse());
  }
  RawConn fresh(server.addr());
  ASSERT_TRUE(fresh.Send(Get("/fresh")));
  auto resp = fresh.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);

  ContextSource deadline = ContextSource::WithTimeout(Context::Background(), 20s);
  auto r = server.server().Shutdown(deadline.context());
  EXPECT_TRUE(r) << r.error().message();
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(server.WaitServe());
}

// The threads of this process, as the kernel counts them.
int ThreadCount() {
#ifdef _WIN32
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  ::CloseHandle(snapshot);
  return count;
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
#endif
}

// The threads of this process the kernel shows waiting in a socket read;
// 0 where it does not tell (only Linux does).
int ThreadsInSocketReads() {
  int count = 0;
#ifdef __linux__
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    if (std::getline(wchan, where) && where == "wait_woken") ++count;
  }
#endif
  return count;
}

TEST(Workers, QuietConnectionsHoldNoThreadAndStayUsable) {
  TestServer server(Ok200);
  const int before = ThreadCount();
  std::vector<std::unique_ptr<RawConn>> quiet;
  for (int i = 0; i < 64; ++i) {
    quiet.push_back(std::make_unique<RawConn>(server.addr()));
    ASSERT_TRUE(quiet.back()->Send(Get("/")));
    ASSERT_TRUE(quiet.back()->ReadResponse());
  }
  // Each gives its worker back once it has been quiet for a moment; the
  // workers themselves stay for the next burst, a few per core.
  std::this_thread::sleep_for(300ms);
  const int workers = static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency()));
  EXPECT_LE(ThreadCount() - before, workers) << "threads while 64 connections are quiet";
  for (auto& c : quiet) {
    ASSERT_TRUE(c->Send(Get("/again")));
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
  }
}

// The poller may report a connection while a worker serves it: for input
// that worker has not read yet (it must be served), or for input it read
// meanwhile (nothing may then wait for it with a thread held).
TEST(Workers, InputThatComesWhileAConnectionIsServedIsNeitherLostNorWaitedFor) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(100ms);
    (void)w.Write(r.path);
  });
  {
    SCOPED_TRACE("the next request sent while the first is handled");
    RawConn conn(server.addr());
    ASSERT_TRUE(conn.Send(Get("/slow")));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(conn.Send(Get("/next")));
    for (const char* want : {"/slow", "/next"}) {
      auto resp = conn.ReadResponse();
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->body, want);
    }
  }
  SCOPED_TRACE("a header in two parts, the second reported while the first is read");
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<RawConn>(server.addr()));
    ASSERT_TRUE(conns.back()->Send("GET /split HTTP/1.1\r\nHo"));
  }
  std::this_thread::sleep_for(50ms);
  for (auto& c : conns) ASSERT_TRUE(c->Send("st: h\r\n\r\n"));
  for (auto& c : conns) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "/split");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ThreadsInSocketReads(), 0) << "a worker waits for a quiet connection's next request";
  for (auto& c : conns) {
    ASSERT_TRUE(c->Send(Get("/again")));
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "/again");
  }
}

// A client that half-closes after its last request reads until the end of
// the stream: the server must notice that end, which comes with the request
// (or behind one being served) and is reported no more after.
TEST(Workers, AHangUpThatComesWithTheLastRequestEndsTheConnection) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(100ms);
    (void)w.Write(r.path);
  });
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  for (const Case& tc : {Case{"its only request", {"/"}}, Case{"behind a request being served", {"/slow", "/next"}}}) {
    SCOPED_TRACE(tc.name);
    RawConn conn(server.addr());
    for (size_t i = 0; i < tc.paths.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(30ms);  // the first is being served
      ASSERT_TRUE(conn.Send(Get(tc.paths[i])));
    }
    conn.CloseWrite();
    for (const std::string& want : tc.paths) {
      auto resp = conn.ReadResponse();
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->body, want);
    }
    EXPECT_TRUE(conn.WaitClosed()) << "the connection outlived its client's end";
  }
}

TEST(Workers, HandlersThatBlockDoNotStarveOtherRequests) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked = 0;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++blocked;
      released.wait();
    }
    (void)w.Write("ok");
  });
  // More blocked handlers than the workers started at once.
  const int held = static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency())) + 4;
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < held; ++i) {
    slow.push_back(std::make_unique<RawConn>(server.addr()));
    ASSERT_TRUE(slow.back()->Send(Get("/block")));
  }
  RawConn fast(server.addr());
  ASSERT_TRUE(fast.Send(Get("/fast")));
  auto resp = fast.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  // Every blocked request reaches its handler too, each on a worker of its
  // own; a connection left waiting in the queue would never get there.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (blocked < held && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocked, held);
  release.set_value();
  for (auto& c : slow) EXPECT_TRUE(c->ReadResponse());
}

}  // namespace
}  // namespace vira::http
