// A `vira serve` process of the built binary, on 127.0.0.1 port 0 in a
// project directory of its own, with one admin and one deploy token.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace vira::e2e {

// How long a test waits for something that should come at once; only a
// broken service makes it wait this long.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Small limits, so that tests reach them with small bodies.
inline constexpr std::string_view kSmallLimits =
    "requestBytes: 65536\n"
    "fileBytes: 4096\n"
    "keepReleases: 5\n";

class ViraServer {
 public:
  // Writes vira.yaml (dataDir, then `config`), creates the admin token "root"
  // and the deploy token "ci" with the token commands, starts `vira serve
  // --http-addr 127.0.0.1:0` and waits for its "vira listening" event.
  explicit ViraServer(std::string_view config = kSmallLimits);
  // Stops a service that is still running (SIGTERM) and waits for it.
  ~ViraServer();
  ViraServer(const ViraServer&) = delete;
  ViraServer& operator=(const ViraServer&) = delete;

  const vira::testing::TempDir& dir() const { return dir_; }
  std::string data_dir() const { return dir_ / "data"; }
  // The bound address, "127.0.0.1:port".
  const std::string& address() const { return address_; }
  std::string url(std::string_view path) const { return "http://" + address_ + std::string(path); }
  const std::string& admin_secret() const { return admin_secret_; }
  const std::string& deploy_secret() const { return deploy_secret_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits for the exit; the exit code, -1 when the process
  // did not exit normally.
  int Stop();
  // Sends SIGKILL, as a crash would end the service, and reaps the process;
  // false when no process was running.
  bool Kill();
  // Starts `vira serve` again in the same project directory after Stop or
  // Kill and waits for its "vira listening" event; the log starts afresh and
  // address() names the new port. False when the service did not start;
  // Stderr() then tells why.
  bool Restart();

  // Everything the service wrote on standard error so far.
  std::string Stderr() const;
  // The log events with this msg, in order.
  std::vector<boost::json::object> Events(std::string_view msg) const;
  // Waits until at least `count` events with this msg have been written.
  bool WaitForEvents(std::string_view msg, size_t count = 1) const;

 private:
  // Spawns `vira serve` and waits for "vira listening"; false when it ended
  // or stayed silent instead.
  bool Start();
  // Sends sig, reaps the process and joins the log reader; the wait status
  // (0 when no process ran).
  int Signal(int sig);
  void ReadStderr(int fd);

  vira::testing::TempDir dir_;
  std::string admin_secret_, deploy_secret_;
  std::string address_;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string stderr_;
  bool stderr_closed_ = false;
};

// The log events with this msg among JSON lines; other lines are skipped.
std::vector<boost::json::object> EventsIn(std::string_view text, std::string_view msg);

}  // namespace vira::e2e
