// The one interface the server calls for every request.
#pragma once

#include <functional>
#include <utility>

#include "http/request.h"
#include "http/response_writer.h"

namespace vira::http {

// Called on the worker thread that took the request, which serves it from its
// first byte to its answer; calls for different connections run at the same
// time on different workers. An exception that escapes is logged by the server,
// which then drops the connection; handlers are expected to catch their own.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A handler made of a function.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<void(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Func f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  Func f_;
};

}  // namespace vira::http
