// An HTTP/1.1 server over plain TCP: handlers run on worker threads (a few
// per core, more only while all are held up), connections waiting for their
// next request wait in the workers' poller without a thread (the accept
// loop's poller holds only the listener and its wake-up),
// keep-alive, chunked request bodies streamed to the handler, deadlines
// enforced by a watchdog, and a graceful shutdown that turns forced at its
// deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"

namespace vira::http {

struct ServerOptions {
  std::shared_ptr<Handler> handler;  // required
  // Every request's context derives from this one, so cancelling it cancels
  // all running requests.
  Context base_context = Context::Background();
  // How long the header lines of one request may take in all, counted from
  // the connection's start (first request) or from the request's first byte
  // (later requests). Zero means no limit.
  std::chrono::milliseconds read_header_timeout{5000};
  // How long a kept-alive connection may wait for its next request. Zero
  // means no limit.
  std::chrono::milliseconds idle_timeout{60000};
  // How long a request body may send nothing before the connection is shut
  // down, which fails the handler's next body read. Zero means no limit.
  std::chrono::milliseconds body_idle_timeout{0};
  // How long a request body may take in all, from the handler's first read,
  // before the connection is shut down likewise. Zero means no limit.
  std::chrono::milliseconds body_timeout{0};
  // The request line and header fields together; more is answered with 431
  // and the connection is closed.
  size_t max_header_bytes = 1 << 20;
  // Receives the server's own diagnostic lines (accept failures, handler
  // exceptions, misuse of the response writer). Called from any thread.
  // When empty, lines go to standard error.
  std::function<void(std::string_view line)> error_log;
};

// Reading a whole request and writing a response have no time limit.
class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes the server (as Close) and waits for Serve to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (port 0 picks a free port; an empty host
  // means every interface; IPv6 hosts in brackets). Returns the bound address
  // as "ip:port". Once only.
  Result<std::string> Listen(std::string_view addr);

  // Accepts connections until Shutdown or Close, then returns Ok. Fails when
  // not listening or when accepting fails for good. Call once, from one thread.
  Result<void> Serve();

  // Stops accepting, closes idle connections, cancels the contexts of running
  // requests and waits for them to end, until `ctx` is done. If it is done
  // first, every connection is shut down at once (as Close) and the context's
  // error is returned. Either way, every connection has ended on return.
  Result<void> Shutdown(const Context& ctx);

  // Stops accepting, cancels every request, shuts every connection down and
  // waits for the connections to end. Handlers must return once their
  // context is cancelled or their connection fails.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vira::http
