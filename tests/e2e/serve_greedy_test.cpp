// Clients that take more than their share, against the real service: a
// thousand keep-alive connections that sit idle, a service out of file
// descriptors, and a client that never reads its answers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/test_util.h"
#include "release_files.h"
#include "vira_server.h"

namespace vira::e2e {
namespace {

using http::testing::RawConn;

constexpr int kIdleConnections = 1000;

std::string Request(std::string_view method, std::string_view path, std::string_view secret = "",
                    std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: e2e\r\n";
  if (!secret.empty()) r += "Authorization: Bearer " + std::string(secret) + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// The status of the one answer to `request` on a connection of its own; 0
// when none came.
int StatusOnFreshConnection(const ViraServer& s, const std::string& request, bool head = false) {
  RawConn conn(s.address());
  if (!conn.Send(request)) return 0;
  auto r = conn.ReadResponse(head);
  return r ? r->status : 0;
}

// What every client may expect while others crowd the service: a check of
// a stored asset, the release list (the release lock and the database), an
// asset upload and the health check, each on a new connection.
void ExpectOthersAnswered(const ViraServer& s, const Asset& stored, const Asset& fresh) {
  struct Case {
    std::string name;
    std::string request;
    bool head;
    int status;
  };
  const Case cases[] = {
      {"HEAD of a stored asset", Request("HEAD", "/api/v1/assets/" + stored.FileName(), s.deploy_secret()), true, 200},
      {"release list", Request("GET", "/api/v1/releases", s.deploy_secret()), false, 200},
      {"asset upload", Request("PUT", "/api/v1/assets/" + fresh.FileName(), s.deploy_secret(), fresh.content), false,
       201},
      {"health check", Request("GET", "/healthz"), false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOnFreshConnection(s, c.request, c.head), c.status);
  }
}

// The soft and hard limits on open files of a process, as its
// /proc/<pid>/limits shows them; zeros when the line is missing.
struct OpenFileLimits {
  unsigned long long soft = 0, hard = 0;
};
OpenFileLimits OpenFileLimitsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  constexpr std::string_view kLine = "Max open files";
  OpenFileLimits limits;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kLine)) continue;
    char* end = nullptr;
    limits.soft = std::strtoull(line.c_str() + kLine.size(), &end, 10);
    limits.hard = std::strtoull(end, nullptr, 10);
  }
  return limits;
}

// The lowest descriptor number a process has free: the number its next
// open or accept would get.
int LowestFreeDescriptor(pid_t pid) {
  std::set<int> used;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') used.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  int n = 0;
  while (used.contains(n)) ++n;
  return n;
}

// Sets the soft limit on open files of process `pid` (0: this process), at
// most to its hard limit. Gives the soft limit now in force, 0 on failure.
rlim_t SetSoftOpenFileLimit(pid_t pid, rlim_t soft) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return 0;
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) return 0;
  return limit.rlim_cur;
}

// Gives this process the soft limit `soft` until the end of the scope, so
// that the processes it starts meanwhile inherit it.
class ScopedSoftOpenFileLimit {
 public:
  explicit ScopedSoftOpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    SetSoftOpenFileLimit(0, soft);
  }
  ~ScopedSoftOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedSoftOpenFileLimit(const ScopedSoftOpenFileLimit&) = delete;
  ScopedSoftOpenFileLimit& operator=(const ScopedSoftOpenFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Reads and drops what arrives until the peer ends the connection; false
// when it stays open (the read times out) instead.
bool DrainUntilClosed(RawConn& conn) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || errno == ECONNRESET;
  }
}

// A service started under a low soft limit on open files, as many login
// sessions give, lifts it to the hard limit itself; a thousand idle
// keep-alive connections then neither run it out of descriptors nor keep
// anyone else waiting, and SIGTERM still ends them all at once.
TEST(ServeGreedyE2E, ThousandIdleConnectionsLeaveTheServiceAnswering) {
  // This process holds the client end of every connection.
  constexpr rlim_t kNeeded = kIdleConnections + 200;
  if (SetSoftOpenFileLimit(0, RLIM_INFINITY) < kNeeded)
    GTEST_SKIP() << "the hard limit on open files is below " << kNeeded;

  std::optional<ViraServer> started;
  {
    ScopedSoftOpenFileLimit low(256);
    started.emplace();
  }
  ViraServer& s = *started;
  const OpenFileLimits limits = OpenFileLimitsOf(s.pid());
  EXPECT_GE(limits.soft, kNeeded);
  EXPECT_EQ(limits.soft, limits.hard);

  const Asset stored{std::string(1000, 's')};
  ASSERT_EQ(StatusOnFreshConnection(
                s, Request("PUT", "/api/v1/assets/" + stored.FileName(), s.deploy_secret(), stored.content)),
            201);

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    SCOPED_TRACE(i);
    idle.push_back(std::make_unique<RawConn>(s.address()));
    ASSERT_TRUE(idle.back()->Send(Request("GET", "/healthz")));
    auto r = idle.back()->ReadResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_FALSE(r->HasHeader("Connection"));
  }

  ExpectOthersAnswered(s, stored, Asset{std::string(1000, 'f')});
  // The oldest and the newest of the idle connections are still served.
  for (RawConn* conn : {idle.front().get(), idle.back().get()}) {
    ASSERT_TRUE(conn->Send(Request("GET", "/healthz")));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  EXPECT_EQ(s.Stop(), 0);
  EXPECT_EQ(s.Events("vira stopped").size(), 1u);
  EXPECT_EQ(s.Events("http: accept error: too many open files; retrying in 5ms").size(), 0u);
  int closed = 0;
  for (auto& conn : idle) closed += conn->WaitClosed();
  EXPECT_EQ(closed, kIdleConnections);
}

// Out of descriptors, the service neither fails nor drops the connection it
// cannot take yet: it waits for one of its connections to end and then
// serves the one that waited.
TEST(ServeGreedyE2E, AcceptWaitsForFreeDescriptors) {
  ViraServer s;
  auto held = std::make_unique<RawConn>(s.address());
  ASSERT_TRUE(held->Send(Request("GET", "/healthz")));
  ASSERT_TRUE(held->ReadResponse());

  // Not one descriptor to spare: the next connection stays in the backlog.
  const rlim_t next_descriptor = LowestFreeDescriptor(s.pid());
  ASSERT_EQ(SetSoftOpenFileLimit(s.pid(), next_descriptor), next_descriptor);
  RawConn waiting(s.address());
  ASSERT_TRUE(waiting.Send(Request("GET", "/healthz")));
  ASSERT_TRUE(s.WaitForEvents("http: accept error: too many open files; retrying in 5ms"));

  held.reset();
  auto r = waiting.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Still at the same limit, every connection that ends makes room for the
  // next one.
  waiting.CloseWrite();
  ASSERT_TRUE(waiting.WaitClosed());
  EXPECT_EQ(StatusOnFreshConnection(s, Request("GET", "/healthz")), 200);
  EXPECT_EQ(s.Stop(), 0);
}

// Whether a thread of process `pid` is inside sendmsg(2) right now, as
// /proc/<pid>/task/*/syscall tells; nothing when the system does not show
// the system calls of that process's threads.
std::optional<bool> InSendmsg(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return std::nullopt;
  bool shown = false, found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A number for a thread in a system call, "running" for one that is not.
    std::ifstream in(tasks + "/" + e->d_name + "/syscall");
    std::string first;
    if (!(in >> first)) continue;
    shown = true;
    if (first == std::to_string(SYS_sendmsg)) found = true;
  }
  ::closedir(d);
  if (!shown) return std::nullopt;
  return found;
}

// Pipelines `request` on `conn`, reading no answer, until the service's
// connection thread waits in a write for room that the client never makes:
// a thread of the service is inside sendmsg(2) at two looks in a row. False
// when that does not come; nothing when the system does not show the
// service's system calls.
std::optional<bool> PipelineUntilWriteBlocks(RawConn& conn, const std::string& request, pid_t pid) {
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += request;
  std::string_view pending;
  int looks = 0;
  for (const auto give_up = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < give_up;) {
    for (;;) {  // as much as the socket takes now
      if (pending.empty()) pending = batch;
      ssize_t n = ::send(conn.fd(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        pending.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::optional<bool> in_sendmsg = InSendmsg(pid);
    if (!in_sendmsg) return std::nullopt;
    looks = *in_sendmsg ? looks + 1 : 0;
    if (looks == 2) return true;
  }
  return false;
}

// A client that pipelines requests and never reads the answers ties up its
// own connection only: the release lock, the database and the log stay free
// for everyone else. At SIGTERM its answer is still being written, so the
// graceful shutdown runs out at its deadline and the service closes the
// connection and reports the forced stop; a client that has left by then
// leaves nothing to wait for.
TEST(ServeGreedyE2E, ClientThatNeverReadsHoldsUpOnlyItself) {
  struct Case {
    std::string name;
    bool leaves_before_stop;
    int exit_code;
    std::string last_line;
  };
  const Case cases[] = {
      {"client gone before SIGTERM", true, 0, ""},
      {"client still there at SIGTERM", false, 1, "vira: shutdown http server: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViraServer s;
    const Asset stored{std::string(1000, 's')};
    ASSERT_EQ(StatusOnFreshConnection(
                  s, Request("PUT", "/api/v1/assets/" + stored.FileName(), s.deploy_secret(), stored.content)),
              201);

    auto greedy = std::make_unique<RawConn>(s.address());
    std::optional<bool> blocked =
        PipelineUntilWriteBlocks(*greedy, Request("GET", "/api/v1/releases", s.deploy_secret()), s.pid());
    if (!blocked) GTEST_SKIP() << "this system does not show the system calls of the service's threads";
    ASSERT_TRUE(*blocked);
    ExpectOthersAnswered(s, stored, Asset{std::string(1000, 'f')});

    if (c.leaves_before_stop) {
      greedy.reset();
    } else {
      // Blocked again right before the stop: the client's receive window can
      // grow meanwhile (the kernel tunes it), which lets one more answer out
      // and the service on to the next pipelined request, which the stop
      // then cancels instead of finding a write that cannot end.
      ASSERT_EQ(PipelineUntilWriteBlocks(*greedy, Request("GET", "/api/v1/releases", s.deploy_secret()), s.pid()),
                std::optional<bool>(true));
    }
    EXPECT_EQ(s.Stop(), c.exit_code);
    EXPECT_EQ(s.Events("vira stopped").size(), c.leaves_before_stop ? 1u : 0u);
    if (!c.last_line.empty()) {
      const std::string log = s.Stderr();
      EXPECT_TRUE(log.ends_with("\n" + c.last_line + "\n"))
          << log.substr(log.size() - std::min<size_t>(log.size(), 500));
    }
    if (greedy) {
      EXPECT_TRUE(DrainUntilClosed(*greedy));
    }
    // Forced or not, the stop still closed the database cleanly.
    EXPECT_EQ(s.Events("close database").size(), 0u);
  }
}

}  // namespace
}  // namespace vira::e2e
