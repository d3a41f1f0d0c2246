#include "api/internal/gc_request.h"

#include <boost/json/stream_parser.hpp>

#include "base/limit_reader.h"
#include "strictjson/json.h"

namespace vira::api::internal {

namespace json = boost::json;

namespace {

const Error errTooLarge = Error::Sentinel("garbage collection request is too large");

bool onlyWhiteSpace(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::expected<GCRequest, GCRequestError> fromValue(const strictjson::JSONValue& v) {
  using Type = strictjson::JSONValue::Type;
  std::expected<GCRequest, GCRequestError> request(std::in_place);
  if (v.type == Type::kNull) return request;  // decodes to the empty record, as no members would
  if (v.type != Type::kObject) return std::unexpected(GCRequestError::kInvalid);
  for (const strictjson::JSONMember& member : v.members) {
    if (member.name != "dryRun") return std::unexpected(GCRequestError::kInvalid);
    if (member.value.type == Type::kNull) {
      request->DryRun.reset();
    } else if (member.value.type == Type::kBool) {
      request->DryRun = member.value.boolean;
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
  // The strict reader refuses what a JSON object keeps silently, a member
  // given twice ({"dryRun":true,"dryRun":false} would delete for real).
  strictjson::StrictJSONOptions options;
  options.allow_null = true;
  auto value = strictjson::ReadStrictJSON(data, options);
  if (!value) return std::unexpected(GCRequestError::kInvalid);
  return fromValue(*value);
}

}  // namespace vira::api::internal
