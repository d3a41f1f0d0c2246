/*
 * Sends a request over a blocking IPv4 socket and parses the answer out of a byte buffer.
 * RoundTrip calls Fill until pending_ holds the blank line that ends the headers, then until it
 * holds the whole body. It erases what it used, so the next call starts at the next answer.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vira::bench {

void Die(const std::string& what) {
  std::fprintf(stderr, "bench_http_load: %s\n", what.c_str());
  std::exit(1);
}

Connection::Connection(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) Die("--addr must be HOST:PORT");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) Die("bad address " + addr);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    Die("connect " + addr + ": " + std::strerror(errno));
  // Head and body go out in separate sends; without this, Nagle's algorithm could hold the body
  // back until the head is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() { ::close(fd_); }

void Connection::SendAll(const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE, which reaches Die, instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
}

void Connection::Fill() {
  char buf[16384];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) Die("the server closed the connection");
  pending_.append(buf, static_cast<size_t>(n));
}

int Connection::RoundTrip(const std::string& head, const std::string& body, bool head_request) {
  SendAll(head);
  SendAll(body);
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) Fill();
  // Keeps the last line's CRLF, which ends the header loop: for a bare "HTTP/1.1 200 OK", end is
  // 15, the size 17, and 15 + 2 < 17 fails.
  std::string answer = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) Die("not an HTTP answer: " + answer);
  int status = std::atoi(answer.c_str() + 9);
  size_t length = 0;
  for (size_t pos = answer.find("\r\n"); pos != std::string::npos && pos + 2 < answer.size();
       pos = answer.find("\r\n", pos + 2)) {
    const char* line = answer.c_str() + pos + 2;
    if (strncasecmp(line, "content-length:", 15) == 0) length = std::strtoul(line + 15, nullptr, 10);
  }
  // Otherwise Fill would block waiting for bytes that HEAD never brings.
  if (head_request) length = 0;
  while (pending_.size() < length) Fill();
  pending_.erase(0, length);
  return status;
}

}  // namespace vira::bench
