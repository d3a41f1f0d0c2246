/*
 * Turns JSON bytes into a value tree, then converts single values of it to typed results. The
 * parser sends token events to a builder that keeps one frame for each array or object still open.
 * A finished value joins the frame on top of the stack, or becomes the root when the stack is
 * empty. A refused token stops the parser and leaves a reason, which the reader reports in place
 * of the parser's own message. The decode helpers work on the finished tree and write their output
 * only on success.
 */
#include "release/json_strict.h"

#include <charconv>
#include <cstddef>
#include <exception>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

#include "base/encoding.h"

namespace vira::release {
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
  // The parser requires these four constants of its handler. The largest size_t sets no practical
  // limit, so only the length of the input bounds these sizes.
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return Open(Type::kArray); }
  bool on_array_end(size_t, error_code& ec) { return Close(ec); }
  bool on_object_begin(error_code&) { return Open(Type::kObject); }
  bool on_object_end(size_t, error_code& ec) { return Close(ec); }

  // A string may arrive in several pieces; text_ gathers them until on_string adds the last one.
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
    if (!frame.names.insert(key_).second)
      return Refuse(ec, "duplicate JSON field " + Quote(key_));
    frame.key = std::move(key_);
    // A moved-from string has no guaranteed content, and the next key is appended to this one, so
    // it must be cleared.
    key_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The converted number is dropped and its text kept in all three cases, so 1.0 stays distinct
  // from 1 until decoding.
  bool on_int64(int64_t, bj::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_uint64(uint64_t, bj::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_double(double, bj::string_view s, error_code& ec) { return Number(s, ec); }

  bool on_bool(bool b, error_code& ec) {
    JSONValue value;
    value.type = Type::kBool;
    value.boolean = b;
    return Add(std::move(value), ec);
  }
  bool on_null(error_code& ec) { return Refuse(ec, "null values are not allowed"); }

  // Comments are not enabled; the parser never calls these.
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

  const std::string& reason() const { return reason_; }
  JSONValue TakeRoot() { return std::move(root_); }

 private:
  // An array or object that is still open. In an array, key and names stay unused.
  struct Frame {
    JSONValue value;
    std::string key;  // name of the member whose value comes next
    std::unordered_set<std::string> names;
  };

  bool Open(Type type) {
    Frame frame;
    frame.value.type = type;
    stack_.push_back(std::move(frame));
    return true;
  }
  bool Close(error_code& ec) {
    // The value must leave the frame before the pop destroys it. In {"a":[1]}, the closing bracket
    // moves the array into the object under "a"; the closing brace then empties the stack and the
    // object becomes the root.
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
  bool Add(JSONValue value, error_code&) {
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
  bool Refuse(error_code& ec, std::string reason) {
    reason_ = std::move(reason);
    // The parser expects an error code whenever a handler returns false. The code itself is
    // arbitrary, since the reader looks at reason_ first.
    ec = bj::error::syntax;
    return false;
  }

  std::vector<Frame> stack_;
  std::string text_;
  std::string key_;
  std::string reason_;
  JSONValue root_;
};

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<JSONValue> ReadStrictJSON(std::string_view bytes) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  try {
    bj::basic_parser<TreeBuilder> parser(options);
    error_code ec;
    // The false says that no more input follows, so a truncated document fails here instead of
    // waiting for the rest.
    size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
    if (ec) {
      if (!parser.handler().reason().empty()) return Fail(Error(parser.handler().reason()));
      return Failf("read JSON: {}", ec.message());
    }
    // The parser stops after the first complete value. For "{} []" the scan meets the second
    // bracket pair and refuses the input.
    for (char c : bytes.substr(used))
      if (!IsJSONSpace(c)) return Fail(Error("multiple JSON values are not allowed"));
    return parser.handler().TakeRoot();
  } catch (const std::exception& e) {
    // Exceptions derived from std::exception, such as a failed allocation while the tree grows,
    // become an ordinary error result.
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
  // 9223372036854775807 passes; one more sets err to out of range. The end check demands that the
  // whole text was used.
  if (err != std::errc() || end != text.data() + text.size()) return false;
  *out = n;
  return true;
}

bool DecodeStringList(const JSONValue& value, std::optional<std::vector<std::string>>* out) {
  if (value.type != Type::kArray) return false;
  // Filled locally first, so an array such as ["a", 1] fails without changing *out.
  std::vector<std::string> list;
  list.reserve(value.elements.size());
  for (const JSONValue& element : value.elements) {
    if (element.type != Type::kString) return false;
    list.push_back(element.text);
  }
  *out = std::move(list);
  return true;
}

bool DecodeStringMembers(const JSONValue& value,
                         std::optional<std::vector<std::pair<std::string, std::string>>>* out) {
  if (value.type != Type::kObject) return false;
  // Names cannot repeat in a tree from ReadStrictJSON, so the pairs need no duplicate check here.
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(value.members.size());
  for (const auto& [name, member] : value.members) {
    if (member.type != Type::kString) return false;
    members.emplace_back(name, member.text);
  }
  *out = std::move(members);
  return true;
}

}  // namespace vira::release
