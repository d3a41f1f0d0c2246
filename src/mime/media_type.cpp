#include "mime/media_type.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"

namespace vira::mime {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Removes and returns the longest token prefix of s (possibly empty).
std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// s begins with '"'. Removes the quoted string and returns its content.
Result<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (++i == s.size()) break;
      c = static_cast<unsigned char>(s[i]);
    }
    // HTAB, SP, visible ASCII and obs-text; no other control characters.
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return Failf("invalid character in quoted string");
    out.push_back(static_cast<char>(c));
  }
  return Failf("unterminated quoted string");
}

// Parses what follows the type: *( OWS ";" OWS [ name "=" value ] ) OWS.
// Empty parameters (";;", a trailing ";") are allowed, as RFC 9110 allows.
Result<HeaderParams> ParseParams(std::string_view s) {
  HeaderParams params;
  // Repeats are found in an ordered set (no hash to flood): a header of up to
  // a megabyte holds a hundred thousand parameters, and a scan per parameter
  // would cost billions of comparisons.
  std::set<std::string> names;
  for (;;) {
    s = TrimLeft(s);
    if (s.empty()) return params;
    if (s.front() != ';') return Failf("unexpected {} after the value", Quote(s.substr(0, 1)));
    s = TrimLeft(s.substr(1));
    if (s.empty() || s.front() == ';') continue;
    std::string_view name = TakeToken(s);
    if (name.empty()) return Failf("invalid parameter name");
    if (s.empty() || s.front() != '=') return Failf("parameter {} has no value", Quote(name));
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      VIRA_TRY(value, TakeQuoted(s));
    } else {
      value = TakeToken(s);
      if (value.empty()) return Failf("parameter {} has no value", Quote(name));
    }
    std::string key = Lower(name);
    if (!names.insert(key).second) return Failf("duplicate parameter {}", Quote(key));
    params.entries.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string_view> HeaderParams::Get(std::string_view name) const {
  std::string key = Lower(name);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

Result<MediaType> ParseMediaType(std::string_view text) {
  std::string_view s = TrimRight(TrimLeft(text));
  MediaType mt;
  std::string_view type = TakeToken(s);
  if (type.empty() || s.empty() || s.front() != '/')
    return Failf("invalid media type {}: expected type/subtype", Quote(text));
  s.remove_prefix(1);
  std::string_view subtype = TakeToken(s);
  if (subtype.empty()) return Failf("invalid media type {}: expected type/subtype", Quote(text));
  auto params = ParseParams(s);
  if (!params) return Failf("invalid media type {}: {}", Quote(text), params.error());
  mt.type = Lower(type);
  mt.subtype = Lower(subtype);
  mt.params = std::move(*params);
  return mt;
}

Result<ContentDisposition> ParseContentDisposition(std::string_view text) {
  std::string_view s = TrimRight(TrimLeft(text));
  std::string_view type = TakeToken(s);
  if (type.empty()) return Failf("invalid content disposition {}: expected a type", Quote(text));
  auto params = ParseParams(s);
  if (!params) return Failf("invalid content disposition {}: {}", Quote(text), params.error());
  return ContentDisposition{Lower(type), std::move(*params)};
}

}  // namespace vira::mime
