// The main loop of `vira serve`: prepares the data directory, holds the
// instance lock, opens the database, wires every service into the HTTP
// handler, serves until the context is cancelled and shuts down gracefully.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/vira.h"
#include "logging/logger.h"

namespace vira::server {

struct Server {
  std::shared_ptr<logging::Logger> Logger;  // null: the process-wide default (JSON on stderr)
  std::string Version;
  // Offered the bound listen address once; must not block.
  std::function<void(const std::string& address)> Ready;
  // How long a graceful shutdown may take; zero or less means 10 seconds.
  std::chrono::nanoseconds ShutdownTimeout{0};

  // Runs until ctx is cancelled (then returns success after a graceful stop)
  // or serving fails. Start-up errors of the data directory, lock, database
  // and asset store come back unchanged; "listen on %s: %w", "serve http:
  // %w", "shutdown http server: %w".
  Result<void> Serve(const Context& ctx, const config::VIRA& cfg) const;
};

}  // namespace vira::server
