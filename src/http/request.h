// One HTTP request as a handler sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"

namespace vira::http {

// "unexpected EOF": the client ended the connection inside the request body.
// The body reader's errors wrap it then ("read request body: unexpected EOF").
extern const Error ErrUnexpectedEOF;

// "request body stalled": the body sent nothing for the server's
// body_idle_timeout, and the connection was shut down.
extern const Error ErrBodyStalled;

// Lets a handler have its request's context cancelled once the client
// closes the connection (see Request::CancelOnHangUp).
class HangUpWatch {
 public:
  virtual void CancelOnHangUp() = 0;

 protected:
  ~HangUpWatch() = default;
};

// The server fills every field before it calls the handler; tests build one
// by hand. The request and its body are valid only during ServeHTTP.
struct Request {
  std::string method;     // as sent, case kept ("GET", "HEAD", ...)
  std::string target;     // the request target as sent ("/a%20b?x=1")
  std::string path;       // the target's path, percent-decoded ("/a b")
  std::string raw_query;  // the text after "?", not decoded; "" when absent
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  // The declared Content-Length; absent for chunked bodies. A request with
  // neither has an empty body and content_length 0.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // Streams the body from the connection: never held in memory as a whole.
  // Reads fail once the client goes away or sends a malformed chunk. When the
  // client asked for "Expect: 100-continue", the first read answers it.
  Reader* body = nullptr;
  // Derived from the server's base context. Cancelled when the handler
  // returns and when the server shuts down.
  Context context = Context::Background();
  std::string remote_addr;         // "ip:port" of the peer ("[ip6]:port")
  HangUpWatch* hang_up = nullptr;  // null in requests built by hand

  // From now on, the client closing the connection (its sending side
  // included: nothing more can come) cancels `context`, within a fraction of
  // a second. For work that would be wasted or wrong once nobody waits for
  // it, such as an operation queued behind others.
  void CancelOnHangUp() const {
    if (hang_up) hang_up->CancelOnHangUp();
  }

  // The first value of a header field, or "".
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The body; an empty stream when none was set.
  Reader& Body() const;
};

}  // namespace vira::http
