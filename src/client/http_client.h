// A small synchronous HTTP/1.1 client (plain or TLS): one keep-alive connection, bodies
// streamed from memory pieces and files, answers read whole (they are small
// JSON envelopes). Beast stays in http_client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/url.h"

namespace vira::client {

// One piece of a request body: text held in memory, or the first Size bytes
// of the file at File, read from disk while sending.
struct BodyPiece {
  std::string Text;
  std::string File;  // when not empty, the piece is this file's content
  int64_t Size = 0;  // the file's size (ignored for text)

  static BodyPiece FromText(std::string text) { return BodyPiece{std::move(text), "", 0}; }
  static BodyPiece FromFile(std::string file, int64_t size) { return BodyPiece{"", std::move(file), size}; }
  int64_t Length() const { return File.empty() ? static_cast<int64_t>(Text.size()) : Size; }
};

struct Request {
  Request(std::string method, std::string path, std::string content_type = "")
      : Method(std::move(method)), Path(std::move(path)), ContentType(std::move(content_type)) {}

  std::string Method;       // "GET", "HEAD", "PUT", "POST"
  std::string Path;         // below the URL's base path: "/api/v1/releases"
  std::string ContentType;  // empty: no body header but the length
  std::vector<BodyPiece> Body;
  // Told the size of every piece of the body once it is written, for a
  // progress display; may be empty.
  std::function<void(int64_t)> OnSent;
  // A POST that changes nothing on the service (a question too long for a
  // URL): sent and repeated as a GET is.
  bool ReadOnly = false;
};

struct Response {
  int Status = 0;
  std::string Body;            // empty for HEAD
  int64_t ContentLength = -1;  // the Content-Length header; -1 when absent
};

// How a connection checks an https service's certificate, and how long it
// waits. The certificate is checked against the system's certificate
// authorities, or against those in CAFile (PEM) alone, and must name the
// URL's host.
struct ConnectionOptions {
  std::string CAFile;
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};  // the TCP connect and the TLS handshake
  std::chrono::milliseconds SendTimeout{std::chrono::seconds(60)};     // each write of up to 32768 bytes
  // The answer, which a publish sends only once the release is unpacked and
  // checked.
  std::chrono::milliseconds AnswerTimeout{std::chrono::minutes(15)};
};

// A connection to one service, opened on first use and opened again when
// the service closed it. Not safe for concurrent use; give each thread its
// own. Every request carries "Authorization: Bearer <token>" when the token
// is not empty.
class Connection {
 public:
  Connection(URL url, std::string token, ConnectionOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the request and reads the whole answer (at most 64 MiB). An
  // operation that outlasts its timeout fails with Beast's "The socket was
  // closed due to a timeout"; cancelling ctx ends a running one within about
  // 100 ms with ctx's error. Errors:
  // "connect <host>:<port>: ..." (for https also "...: TLS handshake: ..."),
  // "load CA file <path>: ...", "<METHOD> <path>: ..." for transport
  // faults, "read <path>: ..." for a body file. A POST (unless ReadOnly)
  // always goes over a new connection and is never repeated; any other
  // request that fails on a reused connection is tried once more on a new
  // one.
  Result<Response> Send(const Context& ctx, const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vira::client
