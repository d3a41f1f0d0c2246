// What a handler answers through.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"

namespace vira::http {

// "http: request method or response status code does not allow body"
// (Write after status 204 or 304).
extern const Error ErrBodyNotAllowed;
// "http: wrote more than the declared Content-Length"
extern const Error ErrContentLength;

// Used like this: change Header(), call WriteHeader(status) once, then Write
// the body. Header changes after the status has gone out have no effect.
// Write without WriteHeader sends status 200 first; a second WriteHeader is
// ignored (and logged by the server). For HEAD requests the server sends the
// status and header but drops the body bytes.
//
// The server keeps small answers (up to 64 KiB) until the handler returns and
// then sends them with a Content-Length; longer bodies go out as they are
// written, chunked unless the handler set Content-Length itself.
class ResponseWriter : public Writer {
 public:
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Fails when the connection broke, with ErrBodyNotAllowed, or with
  // ErrContentLength; the handler should stop writing then.
  Result<void> Write(std::string_view data) override = 0;
};

}  // namespace vira::http
