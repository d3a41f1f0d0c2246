/*
 * Defines the body errors and the fallback for a request without a body: one shared, stateless
 * reader that returns zero bytes.
 */
#include "http/request.h"

namespace vira::http {

const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrBodyStalled = Error::Sentinel("request body stalled");

namespace {

class EmptyReader final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

}  // namespace

Reader& Request::Body() const {
  static EmptyReader empty;
  return body ? *body : empty;
}

}  // namespace vira::http
