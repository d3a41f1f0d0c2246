/*
 * Turns JSON text into a value tree under stricter rules than the grammar, then converts single
 * nodes of that tree to C++ types. ReadStrictJSON runs a Boost.JSON parser whose events go to
 * TreeBuilder; open containers wait on a stack, and a finished value joins the container on top or
 * becomes the root. A refusal sets an error code to stop the parser and leaves its cause in the
 * builder, where ReadStrictJSON looks before it falls back on the parser's own message. The Decode
 * helpers need only the finished tree.
 */
#include "strictjson/json.h"

#include <charconv>
#include <cstddef>
#include <exception>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include "base/encoding.h"

namespace vira::strictjson {
namespace {

namespace bj = boost::json;
using bj::error_code;
using Type = JSONValue::Type;

// Far deeper than any release document; it bounds the recursion of the value
// tree's destructor on hostile input.
constexpr size_t kMaxDepth = 1000;

// Builds the value tree from the token events and refuses what stage 1
// forbids. Returning false stops the parser; reason_ says why.
class TreeBuilder {
 public:
  // basic_parser requires these four limits of its handler; -1 cast to size_t is the largest
  // value, so sizes are bounded by the input and max_values, not here.
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  explicit TreeBuilder(const StrictJSONOptions& options) : options_(options) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return Open(Type::kArray, ec); }
  bool on_array_end(size_t, error_code& ec) { return Close(ec); }
  bool on_object_begin(error_code& ec) { return Open(Type::kObject, ec); }
  bool on_object_end(size_t, error_code& ec) { return Close(ec); }

  bool on_string_part(bj::string_view s, size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, error_code& ec) {
    text_.append(s.data(), s.size());
    return AddText(Type::kString, ec);
  }

  bool on_key_part(bj::string_view s, size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, error_code& ec) {
    key_.append(s.data(), s.size());
    Frame& frame = stack_.back();
    if (!frame.names.insert(key_).second) return Refuse(ec, "duplicate JSON field " + Quote(key_));
    frame.key = std::move(key_);
    // A moved-from string has an unspecified value, so it is cleared before the next key is
    // appended to it.
    key_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored and only its spelling kept, so 1.0 stays distinct from 1 and
  // digits beyond a double's precision survive.
  bool on_int64(int64_t, bj::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_uint64(uint64_t, bj::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_double(double, bj::string_view s, error_code& ec) { return Number(s, ec); }

  bool on_bool(bool b, error_code& ec) {
    JSONValue value;
    value.type = Type::kBool;
    value.boolean = b;
    return Add(std::move(value), ec);
  }
  bool on_null(error_code& ec) {
    if (!options_.allow_null) return Refuse(ec, "null values are not allowed");
    JSONValue value;
    value.type = Type::kNull;
    return Add(std::move(value), ec);
  }

  // Comments are not enabled; the parser never calls these.
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

  bool too_many_values() const { return too_many_values_; }
  const std::string& reason() const { return reason_; }
  JSONValue TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    JSONValue value;
    std::string key;  // name of the member whose value comes next
    std::unordered_set<std::string> names;
  };

  // Every value is counted as it begins, so a container is refused before
  // its elements cost anything.
  bool Count(error_code& ec) {
    // With max_values 3, [1,2,3] fails: the array counts as 1, its first two elements as 2 and 3,
    // and the last makes 4.
    if (options_.max_values == 0 || ++values_ <= options_.max_values) return true;
    too_many_values_ = true;
    ec = bj::error::syntax;
    return false;
  }
  bool Open(Type type, error_code& ec) {
    if (!Count(ec)) return false;
    Frame frame;
    frame.value.type = type;
    stack_.push_back(std::move(frame));
    return true;
  }
  // The value is moved out before pop_back destroys its frame; Add then finds the parent on top,
  // or an empty stack when the outermost container closes.
  bool Close(error_code& ec) {
    JSONValue value = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(value), ec);
  }
  bool Number(bj::string_view s, error_code& ec) {
    text_.append(s.data(), s.size());
    return AddText(Type::kNumber, ec);
  }
  bool AddText(Type type, error_code& ec) {
    JSONValue value;
    value.type = type;
    value.text = std::move(text_);
    text_.clear();
    return Add(std::move(value), ec);
  }
  // Containers were counted when they opened; everything else here.
  bool Add(JSONValue value, error_code& ec) {
    if (value.type != Type::kArray && value.type != Type::kObject && !Count(ec)) return false;
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.value.type == Type::kArray) {
      frame.value.elements.push_back(std::move(value));
    } else {
      frame.value.members.push_back(JSONMember{std::move(frame.key), std::move(value)});
      frame.key.clear();
    }
    return true;
  }
  // The error code only has to stop the parser; the message travels in reason_ because
  // error::syntax alone could not tell one refusal from another.
  bool Refuse(error_code& ec, std::string reason) {
    reason_ = std::move(reason);
    ec = bj::error::syntax;
    return false;
  }

  const StrictJSONOptions& options_;
  size_t values_ = 0;
  bool too_many_values_ = false;
  std::vector<Frame> stack_;
  std::string text_;
  std::string key_;
  std::string reason_;
  JSONValue root_;
};

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const Error ErrTooManyJSONValues = Error::Sentinel("too many JSON values");

Result<JSONValue> ReadStrictJSON(std::string_view bytes, const StrictJSONOptions& options) {
  bj::parse_options parse_options;
  parse_options.max_depth = kMaxDepth;
  try {
    bj::basic_parser<TreeBuilder> parser(parse_options, options);
    error_code ec;
    // false says that no more input follows, so a document cut short is an error rather than a
    // pause.
    size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
    if (ec) {
      // Count fills no reason_, so its flag has to be checked here; otherwise the sentinel would
      // be lost in a plain syntax error.
      if (parser.handler().too_many_values()) return Fail(ErrTooManyJSONValues);
      if (!parser.handler().reason().empty()) return Fail(Error(parser.handler().reason()));
      return Failf("read JSON: {}", ec.message());
    }
    for (char c : bytes.substr(used))
      if (!IsJSONSpace(c)) return Fail(Error("multiple JSON values are not allowed"));
    return parser.handler().TakeRoot();
  } catch (const std::exception& e) {
    // Running out of memory while the tree grows, for one, ends as an error result instead of an
    // exception.
    return Failf("read JSON: {}", e.what());
  }
}

bool DecodeString(const JSONValue& value, std::optional<std::string>* out) {
  if (value.type != Type::kString) return false;
  *out = value.text;
  return true;
}

bool DecodeBool(const JSONValue& value, std::optional<bool>* out) {
  if (value.type != Type::kBool) return false;
  *out = value.boolean;
  return true;
}

bool DecodeInt64(const JSONValue& value, std::optional<int64_t>* out) {
  if (value.type != Type::kNumber) return false;
  const std::string& text = value.text;
  // The reader has checked the number grammar; what is left to refuse is a
  // fraction, an exponent, or a value beyond 64 bits.
  if (text.find_first_of(".eE") != std::string::npos) return false;
  int64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // 9223372036854775808 is one past the largest int64_t: from_chars reports it as out of range,
  // and *out keeps its old value.
  if (err != std::errc() || end != text.data() + text.size()) return false;
  *out = n;
  return true;
}

// *out is set only after every element has passed, so ["a",1] leaves it alone; an empty array
// gives an empty list, not an unset optional.
bool DecodeStringList(const JSONValue& value, std::optional<std::vector<std::string>>* out) {
  if (value.type != Type::kArray) return false;
  std::vector<std::string> list;
  list.reserve(value.elements.size());
  for (const JSONValue& element : value.elements) {
    if (element.type != Type::kString) return false;
    list.push_back(element.text);
  }
  *out = std::move(list);
  return true;
}

// Names need no duplicate check here, since ReadStrictJSON refuses repeats; one member that is not
// a string leaves *out untouched.
bool DecodeStringMembers(const JSONValue& value, std::optional<std::vector<std::pair<std::string, std::string>>>* out) {
  if (value.type != Type::kObject) return false;
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(value.members.size());
  for (const auto& [name, member] : value.members) {
    if (member.type != Type::kString) return false;
    members.emplace_back(name, member.text);
  }
  *out = std::move(members);
  return true;
}

}  // namespace vira::strictjson
