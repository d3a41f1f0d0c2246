/*
 * Turns Boost.JSON trees into compact text and wraps them in the envelope that answers are sent
 * in. encodeValue and encodeObject call each other down the tree, appending to one shared string,
 * and the first failure ends the whole walk. WriteError and WriteSuccess prepare the data object
 * and hand it to writeJSON. An envelope is rendered in full before its status is sent, so a failed
 * encoding can still turn the answer into a 500.
 */
#include "api/internal/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <exception>
#include <iterator>
#include <vector>

#include "logging/logger.h"

namespace vira::api {

namespace json = boost::json;

namespace {

Result<void> encodeValue(const json::value& v, std::string& out);

// Members go out in the order the object stores them; nothing is sorted here. On failure out keeps
// the text written so far, so the caller must discard it.
Result<void> encodeObject(const json::object& object, std::string& out) {
  out += '{';
  bool first = true;
  for (const json::key_value_pair& member : object) {
    if (!first) out += ',';
    first = false;
    logging::AppendJSONString(out, member.key());
    out += ':';
    VIRA_CHECK(encodeValue(member.value(), out));
  }
  out += '}';
  return Ok();
}

Result<void> encodeValue(const json::value& v, std::string& out) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return Ok();
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return Ok();
    case json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); return Ok();
    case json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); return Ok();
    case json::kind::double_:
      // JSON has no spelling for NaN or infinity, so one such number fails the whole tree.
      if (!std::isfinite(v.get_double())) return Fail(Error("json: unsupported number"));
      out += json::serialize(v);
      return Ok();
    case json::kind::string: logging::AppendJSONString(out, v.get_string()); return Ok();
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        VIRA_CHECK(encodeValue(element, out));
      }
      out += ']';
      return Ok();
    }
    case json::kind::object: return encodeObject(v.get_object(), out);
  }
  return Fail(Error("json: unknown value kind"));
}

}  // namespace

// Sorts pointers because the elements of an initializer_list are const and cannot be swapped. Keys
// must differ: std::sort promises no order among equals, so which of two values stayed would be
// open.
json::object SortedObject(std::initializer_list<Member> members) {
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& member : members) order.push_back(&member);
  std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  json::object object;
  // The move empties the caller's list, so a list serves for one call. The object stores its own
  // copy of the key.
  for (const Member* member : order) object[member->key] = std::move(member->value);
  return object;
}

Result<std::string> EncodeJSON(const json::value& v) {
  std::string out;
  VIRA_CHECK(encodeValue(v, out));
  return out;
}

// With status 200, code 0, an empty msg and empty data the body is {"code":0,"msg":"","data":{}}
// and a line feed.
Envelope RenderJSON(int status, int code, std::string_view msg, const json::object& data) {
  std::string body;
  try {
    // The envelope is a record: code, msg, data in this order. It is written
    // out directly: a JSON object of it had to become a json::value to be
    // encoded, and that conversion copied the whole data tree.
    body = "{\"code\":";
    fmt::format_to(std::back_inserter(body), "{}", code);
    body += ",\"msg\":";
    logging::AppendJSONString(body, msg);
    body += ",\"data\":";
    if (encodeObject(data, body)) {
      body += '}';
    } else {
      status = 500;
      // Assigning, not appending, drops the half-written envelope.
      body = kFallbackBody;
    }
  } catch (const std::exception&) {  // allocation failure while encoding
    status = 500;
    body = kFallbackBody;
  }
  body += '\n';
  return {status, std::move(body)};
}

void SendJSON(http::ResponseWriter& w, int status, std::string_view body) {
  // Headers must be set before WriteHeader, which sends them off with the status.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void writeJSON(http::ResponseWriter& w, int status, int code, std::string_view msg, const json::object& data) {
  Envelope envelope = RenderJSON(status, code, msg, data);
  SendJSON(w, envelope.status, envelope.body);
}

void WriteError(http::ResponseWriter& w, int status, int code, std::string_view msg, std::string_view request_id,
                const json::object* details) {
  json::object data;
  if (details) data["details"] = *details;
  // Added after details, which keeps the keys ascending without SortedObject.
  data["requestId"] = request_id;
  writeJSON(w, status, code, msg, data);
}

void WriteSuccess(http::ResponseWriter& w, int status, json::object data) { writeJSON(w, status, 0, "", data); }

void respondError(internal::responseRecorder& rec, int status, int code, std::string_view msg,
                  std::string_view request_id, const json::object* details) {
  // Set before encoding, so the recorder keeps the chosen code even if the fallback body replaces
  // the envelope.
  rec.code = code;
  WriteError(rec, status, code, msg, request_id, details);
}

}  // namespace vira::api
