// Text encodings and quoting shared by every package.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vira {

// Lower-case hexadecimal.
std::string HexEncode(std::span<const unsigned char> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Unpadded URL-safe base64.
std::string Base64URLEncode(std::span<const unsigned char> bytes);

// A text in double quotes with backslash escapes ("%q"): printable text stays
// as it is, \a \b \f \n \r \t \v \\ \" are escaped, other control bytes and
// bytes that are not valid UTF-8 become \xNN, C1 controls (U+0080..U+009F)
// \uNNNN.
std::string Quote(std::string_view text);

// Quote's escapes without the quotes (a double quote stays as it is): text
// that came from elsewhere, a service or a file name, made safe to print on
// a terminal, where a raw ESC or CSI would be obeyed as a command.
std::string EscapeControls(std::string_view text);

// Serialized JSON with DEL and the C1 controls written as \u escapes: JSON
// serializers escape only the C0 ones, and a terminal may obey a raw U+009B
// as CSI. The document means the same, as outside its strings JSON text is
// ASCII.
std::string EscapeControlsInJSON(std::string_view serialized);

// A list of words as "[a b c]" ("%v" of a list).
std::string FormatList(const std::vector<std::string>& words);

}  // namespace vira
