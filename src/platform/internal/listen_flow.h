// ListenTCP's choice of addresses and the text of a socket address, the same
// on every system whose sockets follow the BSD calls. For socket_posix.cpp
// and socket_windows.cpp only: it uses the system's socket types and must be
// included after the system's own socket headers, which it cannot name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/internal/listen_addr.h"

namespace vira::platform::internal {

// "ip:port" for IPv4, "[ip]:port" for IPv6, "" for anything else.
inline std::string AddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// A listening socket for parsed. Every interface (host ""): one IPv6 socket
// that takes IPv4 too, or plain IPv4 where the host has no IPv6; otherwise
// each address the resolver gives, in turn, until one binds.
// bind(const sockaddr*, size_t length, bool dual_stack) -> Result<UniqueFd>
// makes, binds and listens; lookup_error(int resolver code) -> Error.
template <class Bind, class LookupError>
Result<UniqueFd> BindListener(const ListenAddr& parsed, Bind bind, LookupError lookup_error) {
  const std::string& host = parsed.host;
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(parsed.port_number);
    auto fd = bind(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (!fd && (IsErrno(fd.error(), EAFNOSUPPORT) || IsErrno(fd.error(), EADDRNOTAVAIL))) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(parsed.port_number);
      fd = bind(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
    return fd;
  }

  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), parsed.port.c_str(), &hints, &res); rc != 0) return Fail(lookup_error(rc));
  std::optional<Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto fd = bind(ai->ai_addr, static_cast<size_t>(ai->ai_addrlen), false);
    if (fd) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = fd.error();
  }
  ::freeaddrinfo(res);
  return Fail(last.value_or(Errorf("lookup {}: no address", host)));
}

}  // namespace vira::platform::internal
