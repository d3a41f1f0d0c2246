// The JSON envelope every API answer is written in: {"code","msg","data"}.
// For the api package's own files only (it carries Boost.JSON).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "api/internal/recorder.h"
#include "base/error.h"
#include "http/response_writer.h"

namespace vira::api {

// Envelope codes (HTTP status * 100, and 40901 for the one 409 that clients
// must tell apart).
inline constexpr int kCodeBadRequest = 40000;
inline constexpr int kCodeUnauthorized = 40100;
inline constexpr int kCodeForbidden = 40300;
inline constexpr int kCodeNotFound = 40400;
inline constexpr int kCodeConflict = 40900;
inline constexpr int kCodeInvalidAssets = 40901;
inline constexpr int kCodeTooLarge = 41300;
inline constexpr int kCodeUnsupportedMediaType = 41500;
inline constexpr int kCodeUnprocessable = 42200;
inline constexpr int kCodeInternal = 50000;

// How one kind of failure is answered: the reason its failure event names,
// the status, the envelope code and the fixed message. Endpoints keep a table
// of these, matched in order against an error's cause chain.
struct ErrorAnswer {
  bool (*matches)(const Error& err);
  std::string_view reason;
  int status;
  int code;
  std::string_view msg;
};

// The body sent when an envelope cannot be encoded. It names no request ID,
// since whatever broke the encoding may have been that very text.
inline constexpr std::string_view kFallbackBody =
    R"({"code":50000,"msg":"internal server error","data":{"requestId":"unavailable"}})";

// One member of SortedObject's list; texts convert without a detour.
struct Member {
  Member(std::string_view k, boost::json::value v) : key(k), value(std::move(v)) {}
  Member(std::string_view k, const std::string& v) : key(k), value(boost::json::string_view(v)) {}
  Member(std::string_view k, const char* v) : key(k), value(boost::json::string_view(v)) {}
  Member(std::string_view k, std::nullptr_t) : key(k), value(nullptr) {}
  std::string_view key;
  // Mutable so that SortedObject can move it out of the (const) list rather
  // than copy a whole release list.
  mutable boost::json::value value;
};

// A key-value object: its members are stored, and so written, in ascending
// key order whatever order they are given in. Records with fixed fields (the
// release view) are built as plain objects in field order instead.
boost::json::object SortedObject(std::initializer_list<Member> members);

// Compact JSON of v. Strings are written as valid UTF-8 (invalid bytes become
// U+FFFD). Fails on a number that JSON cannot carry (NaN, infinity).
Result<std::string> EncodeJSON(const boost::json::value& v);

// An envelope's text, with its final line feed, and the status to send it
// with: 500 and kFallbackBody when data cannot be encoded.
struct Envelope {
  int status;
  std::string body;
};
Envelope RenderJSON(int status, int code, std::string_view msg, const boost::json::object& data);

// Sends a rendered envelope: Content-Type, the status through w (a status
// already sent wins) and the body; write failures are ignored, as the
// client is gone then.
void SendJSON(http::ResponseWriter& w, int status, std::string_view body);

// The one place envelopes are encoded and sent: RenderJSON, then SendJSON.
void writeJSON(http::ResponseWriter& w, int status, int code, std::string_view msg, const boost::json::object& data);

// An error envelope whose data holds requestId and, when given, details.
void WriteError(http::ResponseWriter& w, int status, int code, std::string_view msg, std::string_view request_id,
                const boost::json::object* details = nullptr);

// A success envelope: code 0, msg "".
void WriteSuccess(http::ResponseWriter& w, int status, boost::json::object data);

// Every error answer of the API goes through here, so the access log shows
// the code that was chosen.
void respondError(internal::responseRecorder& rec, int status, int code, std::string_view msg,
                  std::string_view request_id, const boost::json::object* details = nullptr);

}  // namespace vira::api
