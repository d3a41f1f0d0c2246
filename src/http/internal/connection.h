// One connection's life: requests read one after another, each handed to the
// handler, until the connection closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "http/handler.h"
#include "http/internal/conn_tracker.h"

namespace vira::http::internal {

struct ConnConfig {
  Handler* handler = nullptr;
  Context serve_context = Context::Background();  // parent of every request's context
  std::chrono::milliseconds read_header_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds body_idle_timeout{0};
  std::chrono::milliseconds body_timeout{0};
  size_t max_header_bytes = 0;
  std::function<void(std::string_view)> log;
};

// Runs on a worker: serves the connection's requests and returns false when
// it is done, true when it waits for its next request with nothing read (the
// tracker puts it back in the poller, and a worker calls this again once its
// client sends).
bool ServeConnection(ConnTracker& tracker, Conn& conn, const ConnConfig& config);

}  // namespace vira::http::internal
