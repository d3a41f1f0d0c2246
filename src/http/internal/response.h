// The response writer the server hands to handlers: framing (Content-Length,
// chunked, or close), keep-alive, HEAD, and the moment the header goes out.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace vira::http::internal {

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// A complete response that ends the connection, for requests that never
// reach a handler ("400 Bad Request: missing required Host header").
std::string ErrorResponse(int status, std::string_view detail);

// Whether a comma-separated token list of the field `name` holds `token`,
// ignoring letter case ("Connection: Keep-Alive, foo" holds "keep-alive").
bool HasToken(const Headers& h, std::string_view name, std::string_view token);

// Whether a request lets its connection carry another one: HTTP/1.1 unless
// it says "Connection: close", HTTP/1.0 only when it asks for "keep-alive".
bool RequestAllowsKeepAlive(int version, const Headers& request_headers);

class Response final : public ResponseWriter {
 public:
  // Asked once, when the header goes out, whether the connection may serve
  // another request. `handler_done` says whether the handler has returned,
  // so whatever is left of the request body can be drained first.
  using KeepAliveCheck = std::function<bool(bool handler_done)>;
  using Send = std::function<Result<void>(std::initializer_list<std::string_view>)>;
  using Log = std::function<void(std::string_view)>;

  // `version` is the request's (10 or 11): an HTTP/1.0 answer is never
  // chunked and says "Connection: keep-alive" when the connection stays open.
  // `keep_alive` says whether the request allows the connection to stay open.
  // `log` must outlive the response: it is the server's, shared by every
  // request, and copying it for each one cost two atomic operations.
  Response(Send send, bool head, int version, bool keep_alive, KeepAliveCheck check, const Log& log);

  // After WriteHeader, a copy of what went out: changing it has no effect.
  Headers& Header() override;
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;

  // Completes the response after the handler returned.
  Result<void> Finish();
  // Whether the connection may serve another request; final after Finish.
  bool keep_alive() const { return keep_alive_; }
  int status() const { return status_; }

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;

  Result<void> Commit(bool handler_done);
  Result<void> Emit(std::initializer_list<std::string_view> parts);

  Send send_;
  bool head_;
  int version_;
  bool keep_alive_;
  KeepAliveCheck check_;
  const Log& log_;

  Headers header_;              // what the handler changes
  Headers sent_header_;         // frozen by WriteHeader, which moves header_ here
  bool header_copied_ = false;  // header_ holds a copy of sent_header_ again
  int status_ = 0;              // 0 until WriteHeader
  bool committed_ = false;      // the header has gone out
  bool chunked_ = false;
  std::optional<uint64_t> declared_;  // the handler's Content-Length
  uint64_t written_ = 0;              // body bytes the handler wrote
  std::string buffer_;                // body kept until the header goes out
  std::optional<Error> broken_;
};

}  // namespace vira::http::internal
