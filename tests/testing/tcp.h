// The client's side of a TCP connection to a server under test, for the
// tests that talk to one byte by byte: the platform layer only listens and
// accepts, so connecting is here. The connection is a platform::UniqueFd of
// kind FdKind::kSocket, for the platform's Receive, SendAll and
// ShutdownSocket.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/fd.h"

namespace vira::testing {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline NativeSocket Native(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
#else
using NativeSocket = int;
inline NativeSocket Native(int fd) { return fd; }
#endif

// Connects to "ip:port" (IPv4); throws when that fails. Reads and writes
// give up after 20 seconds, so that a broken server fails a test rather
// than hanging it.
inline platform::UniqueFd ConnectTCP(const std::string& addr) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
#endif
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  // Kept from the programs a test starts, which would hold the connection open.
#ifdef _WIN32
  NativeSocket s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  NativeSocket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#endif
  platform::UniqueFd fd(static_cast<int>(s), platform::FdKind::kSocket);
  if (!fd.valid()) throw std::runtime_error("socket failed");
#ifdef _WIN32
  DWORD timeout = 20000;
#else
  timeval timeout{20, 0};
#endif
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  return fd;
}

// True when the peer has closed the connection and nothing is left to read;
// never waits.
inline bool PeerClosed(int fd) {
#ifdef _WIN32
  WSAPOLLFD p{Native(fd), POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
#else
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
#endif
  char c;
  return ::recv(Native(fd), &c, 1, MSG_PEEK) == 0;
}

}  // namespace vira::testing
