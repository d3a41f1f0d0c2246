// Strict reading of the small JSON documents that clients upload.
//
// Reading happens in two stages. ReadStrictJSON checks the shape on the token
// stream: exactly one value, no null at any depth, no member name twice in one
// object, nothing but white space after the value. The value it returns keeps
// every number as its text, so the typed decoding that follows (the Decode*
// helpers) decides alone which numbers an integer field accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vira::strictjson {

struct JSONMember;

// A JSON value. Objects keep their members in document order. kNull occurs
// only where StrictJSONOptions::allow_null let it in.
struct JSONValue {
  enum class Type { kString, kNumber, kBool, kArray, kObject, kNull };
  Type type = Type::kString;
  std::string text;  // kString: the unescaped text; kNumber: the number as written
  bool boolean = false;
  std::vector<JSONValue> elements;
  // Not std::pair: a pair holding JSONValue needs JSONValue complete, which
  // it is not yet here (GCC lets it pass, Clang does not).
  std::vector<JSONMember> members;
};

struct JSONMember {
  std::string name;
  JSONValue value;
};

struct StrictJSONOptions {
  // The most values, of every type and containers included, that the value
  // tree may hold; reading stops at the first one beyond, with
  // ErrTooManyJSONValues. A tree costs about a hundred bytes per value
  // however small the value's text, so a caller that knows how many values a
  // valid document can hold passes that number. 0: no limit.
  size_t max_values = 0;
  bool allow_null = false;
};

// Sentinel: the document holds more values than StrictJSONOptions::max_values.
extern const Error ErrTooManyJSONValues;

// Stage 1. The error names the internal cause ("null values are not allowed",
// "duplicate JSON field \"x\"", "multiple JSON values are not allowed", or the
// token reader's syntax error); callers report all of them alike, but for
// ErrTooManyJSONValues, which comes before the rest of the document is read.
Result<JSONValue> ReadStrictJSON(std::string_view bytes, const StrictJSONOptions& options = {});

// Stage 2 helpers: each stores the value in *out and returns true when it has
// the wanted JSON type, else returns false.
bool DecodeString(const JSONValue& value, std::optional<std::string>* out);
bool DecodeBool(const JSONValue& value, std::optional<bool>* out);
// Only integers written without fraction or exponent that fit 64 signed bits.
bool DecodeInt64(const JSONValue& value, std::optional<int64_t>* out);
// An array whose elements are all strings.
bool DecodeStringList(const JSONValue& value, std::optional<std::vector<std::string>>* out);
// An object whose member values are all strings, in document order.
bool DecodeStringMembers(const JSONValue& value, std::optional<std::vector<std::pair<std::string, std::string>>>* out);

}  // namespace vira::strictjson
