// A server on 127.0.0.1:0 and a raw-socket client that speaks HTTP/1.1 by
// hand, so tests can send exactly the bytes they mean.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.h"
#include "platform/fd.h"

namespace vira::http::testing {

// Runs Serve on its own thread; the destructor closes the server.
class TestServer {
 public:
  explicit TestServer(HandlerFunc::Func handler, ServerOptions options = {});
  ~TestServer();

  Server& server() { return *server_; }
  const std::string& addr() const { return addr_; }
  // Waits for Serve to return and gives its result.
  Result<void> WaitServe();
  std::vector<std::string> log() const;

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread serve_thread_;
  std::optional<Result<void>> serve_result_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header ("" when absent); names ignore case.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One client connection. Reads give up after 20 seconds so a broken server
// fails the test rather than hanging it.
class RawConn {
 public:
  explicit RawConn(const std::string& addr);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // False when the server has closed or reset the connection.
  bool Send(std::string_view data);
  // Reads one response; nothing when the connection ends first. For answers
  // to HEAD requests pass head = true (no body follows).
  std::optional<RawResponse> ReadResponse(bool head = false);
  // True when the server ends the connection (EOF or reset) before sending
  // anything more; false when bytes arrive.
  bool WaitClosed();
  void CloseWrite();
  // True when the server has closed the connection with nothing left to
  // read; never waits.
  bool PeerClosed();
  int fd() const { return fd_.get(); }

 private:
  bool Fill();  // reads more into buffered_; false at EOF or error
  platform::UniqueFd fd_;
  std::string buffered_;
};

}  // namespace vira::http::testing
