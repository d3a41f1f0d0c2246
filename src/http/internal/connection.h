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
  size_t max_header_bytes = 0;
  std::function<void(std::string_view)> log;
};

// Runs on the connection's own thread; returns when the connection is done.
void ServeConnection(ConnTracker& tracker, Conn& conn, const ConnConfig& config);

}  // namespace vira::http::internal
