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

namespace vira::release {

struct JSONMember;

// A JSON value without null. Objects keep their members in document order.
struct JSONValue {
  enum class Type { kString, kNumber, kBool, kArray, kObject };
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

// Stage 1. The error names the internal cause ("null values are not allowed",
// "duplicate JSON field \"x\"", "multiple JSON values are not allowed", or the
// token reader's syntax error); callers report all of them alike.
Result<JSONValue> ReadStrictJSON(std::string_view bytes);

// Stage 2 helpers: each stores the value in *out and returns true when it has
// the wanted JSON type, else returns false.
bool DecodeString(const JSONValue& value, std::optional<std::string>* out);
bool DecodeBool(const JSONValue& value, std::optional<bool>* out);
// Only integers written without fraction or exponent that fit 64 signed bits.
bool DecodeInt64(const JSONValue& value, std::optional<int64_t>* out);
// An array whose elements are all strings.
bool DecodeStringList(const JSONValue& value, std::optional<std::vector<std::string>>* out);
// An object whose member values are all strings, in document order.
bool DecodeStringMembers(const JSONValue& value,
                         std::optional<std::vector<std::pair<std::string, std::string>>>* out);

}  // namespace vira::release
