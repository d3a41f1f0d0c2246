// The POSIX socket calls of the server, kept apart from the HTTP logic.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace vira::http::internal {

struct Listener {
  platform::UniqueFd fd;
  std::string addr;  // the bound address, "ip:port"
};

// Listens on "host:port" (see Server::Listen). Errors read like
// "bind: address already in use" or "address x: missing port in address".
Result<Listener> ListenTCP(std::string_view addr);

// The peer of a connected socket as "ip:port"; "" when unknown.
std::string PeerAddr(int fd);

// Sends every part, in order, retrying short writes; never raises SIGPIPE.
Result<void> SendAll(int fd, std::initializer_list<std::string_view> parts);

// Disables Nagle's delay and turns on TCP keep-alive probes, so a peer that
// vanished is noticed even while nothing is sent. Best effort.
void TuneConnection(int fd);

}  // namespace vira::http::internal
