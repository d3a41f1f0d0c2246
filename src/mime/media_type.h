// Media types (Content-Type) and Content-Disposition values of HTTP and MIME
// headers, as RFC 9110 (which replaced RFC 7231), RFC 2045 and RFC 6266 write
// them: a type, then parameters `; name=value` whose value is a token or a
// quoted string. No Debian package offers a standalone media-type parser or
// multipart reader outside a whole web framework, so vira has its own.
//
// The release upload checks its request and part types with these, and the
// asset endpoints refuse multipart bodies with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vira::mime {

// RFC 9110's tchar: the characters of types, parameter names and header
// field names.
bool IsTokenChar(char c);

// The parameters of a header value, in the order sent. Names are kept in lower
// case (they are case-insensitive); values are kept as sent, with the quotes
// and backslash escapes of a quoted string removed. A name appears once.
struct HeaderParams {
  std::vector<std::pair<std::string, std::string>> entries;

  // The value of the parameter `name` (any letter case), if present.
  std::optional<std::string_view> Get(std::string_view name) const;
};

struct MediaType {
  std::string type;     // lower case, e.g. "multipart"
  std::string subtype;  // lower case, e.g. "form-data"
  HeaderParams params;

  // "type/subtype", the part that decides what a body is.
  std::string Essence() const { return type + "/" + subtype; }
};

// Parses `type "/" subtype *( OWS ";" OWS [ name "=" value ] )` with optional
// white space around the whole. Fails (plain error) on anything else: a
// missing subtype, characters outside tokens, white space around "=", an
// unterminated quoted string, a repeated parameter name.
Result<MediaType> ParseMediaType(std::string_view text);

struct ContentDisposition {
  std::string type;  // lower case, e.g. "form-data"
  HeaderParams params;
};

// Parses a Content-Disposition value: one token, then parameters as above.
Result<ContentDisposition> ParseContentDisposition(std::string_view text);

}  // namespace vira::mime
