// What ListenTCP reads from its "host:port" text on every system, before
// any socket is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vira::platform::internal {

struct ListenAddr {
  std::string host;  // without IPv6 brackets; "" for every interface
  std::string port;  // the port's text, as the resolver takes it
  uint16_t port_number = 0;
};

// Errors read like "address x: missing port in address", "address x:
// invalid address" (an IPv6 host without brackets) and "address x: invalid
// port".
Result<ListenAddr> ParseListenAddr(std::string_view addr);

}  // namespace vira::platform::internal
