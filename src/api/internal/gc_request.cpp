#include "api/internal/gc_request.h"

#include <boost/json/stream_parser.hpp>

#include "base/limit_reader.h"

namespace vira::api::internal {

namespace json = boost::json;

namespace {

const Error errTooLarge = Error::Sentinel("garbage collection request is too large");

bool onlyWhiteSpace(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::expected<GCRequest, GCRequestError> fromValue(const json::value& v) {
  std::expected<GCRequest, GCRequestError> request(std::in_place);
  if (v.is_null()) return request;  // decodes to the empty record, as no members would
  if (!v.is_object()) return std::unexpected(GCRequestError::kInvalid);
  for (const json::key_value_pair& member : v.get_object()) {
    if (member.key() != "dryRun") return std::unexpected(GCRequestError::kInvalid);
    if (member.value().is_null()) {
      request->DryRun.reset();
    } else if (member.value().is_bool()) {
      request->DryRun = member.value().get_bool();
    } else {
      return std::unexpected(GCRequestError::kInvalid);
    }
  }
  return request;
}

}  // namespace

std::expected<GCRequest, GCRequestError> decodeGCRequest(Reader& body) {
  // The whole allowance is read first; whether passing the limit mattered is
  // decided by where the first value ends.
  LimitReader limited(body, kGCRequestBytes, errTooLarge);
  std::string data;
  bool over_limit = false;
  bool read_failed = false;
  char buf[1024];
  while (true) {
    auto n = limited.Read(buf);
    if (!n) {
      over_limit = Is(n.error(), errTooLarge);
      read_failed = true;
      break;
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }

  json::stream_parser parser;
  json::error_code ec;
  size_t used = parser.write_some(data.data(), data.size(), ec);
  if (ec) return std::unexpected(GCRequestError::kInvalid);
  if (!parser.done()) {
    // A number at the very end is complete only once the input is known to end.
    if (!read_failed) parser.finish(ec);
    if (!parser.done() || ec) return std::unexpected(over_limit ? GCRequestError::kTooLarge : GCRequestError::kInvalid);
  }
  // Only the end of the input may follow; a read failure while looking for it
  // (the limit included) leaves the body unproven.
  if (read_failed || !onlyWhiteSpace(std::string_view(data).substr(used)))
    return std::unexpected(GCRequestError::kInvalid);
  json::value value;
  try {
    value = parser.release();
  } catch (const std::exception&) {
    return std::unexpected(GCRequestError::kInvalid);
  }
  return fromValue(value);
}

}  // namespace vira::api::internal
