// A blocking keep-alive HTTP/1.1 client connection, just enough for the load
// generators: send a request, read one answer (status line, headers and a
// Content-Length body, or no body after HEAD). Any failure ends the program.
#pragma once

#include <string>

namespace vira::bench {

[[noreturn]] void Die(const std::string& what);

class Connection {
 public:
  // addr is "IPv4:port".
  explicit Connection(const std::string& addr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends head then body; returns the answer's status code. An answer to
  // HEAD has no body, whatever its Content-Length says.
  int RoundTrip(const std::string& head, const std::string& body, bool head_request);

 private:
  void SendAll(const std::string& data);
  void Fill();

  int fd_ = -1;
  std::string pending_;
};

}  // namespace vira::bench
