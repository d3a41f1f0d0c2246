/*
 * Splits an address at its last colon, then checks the form of the host and parses the port,
 * resolving nothing.
 */
#include "platform/internal/listen_addr.h"

#include <charconv>

namespace vira::platform::internal {

Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", addr);
  ListenAddr out;
  out.host = std::string(addr.substr(0, colon));
  out.port = std::string(addr.substr(colon + 1));
  std::string& host = out.host;
  // "[::1]:80" gives host "::1"; "::1:80" is refused, since its host half still holds a colon.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos || host.find_first_of("[]") != std::string::npos) {
    return Failf("address {}: invalid address", addr);
  }
  const std::string& port = out.port;
  // 65536 overflows uint16_t and "80x" stops before the end, so both fail.
  if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port_number);
      port.empty() || ec != std::errc() || end != port.data() + port.size())
    return Failf("address {}: invalid port", addr);
  return out;
}

}  // namespace vira::platform::internal
