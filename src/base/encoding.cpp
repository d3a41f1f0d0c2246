/*
 * Turns bytes into hexadecimal or base64 text, and makes text printable by escaping it. Quote and
 * EscapeControls share one walk over the runes and differ only in how they treat double quotes,
 * while EscapeControlsInJSON has its own, as it must leave existing JSON escapes alone.
 */
#include "base/encoding.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/utf8.h"

namespace vira {

std::string HexEncode(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string Base64URLEncode(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4/3 of the size up: 1 byte needs 2 characters, 2 need 3 and 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // A lone byte is padded with zero bits to fill two characters: 0x41 becomes "QQ".
  // Base64URLDecode insists on those zeros.
  if (rest == 1) {
    unsigned v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

namespace {

// Controls above ASCII's C0 range, which JSON leaves as they are.
bool isDelOrC1(char32_t rune) { return rune == 0x7f || (rune >= 0x80 && rune <= 0x9f); }

// The one escaping walk behind Quote and EscapeControls. C1 controls count
// as controls too: a terminal reading UTF-8 may take U+009B for CSI, as it
// takes ESC [.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  ForEachRune(text, [&](std::string_view bytes, char32_t rune) {
    switch (rune) {
      case '\a': out += "\\a"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\v': out += "\\v"; return;
      // Doubled even without quotes, so that a backslash in the text cannot be mistaken for the
      // start of an escape written here.
      case '\\': out += "\\\\"; return;
      case '"': out += quoted ? "\\\"" : "\""; return;
    }
    if (rune == kInvalidRune || rune < 0x20 || rune == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
    } else if (isDelOrC1(rune)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
    } else {
      out.append(bytes);
    }
  });
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  appendEscaped(out, text, false);
  return out;
}

std::string EscapeControlsInJSON(std::string_view serialized) {
  std::string out;
  out.reserve(serialized.size());
  ForEachRune(serialized, [&](std::string_view bytes, char32_t rune) {
    if (isDelOrC1(rune)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
    } else {
      out.append(bytes);
    }
  });
  return out;
}

// Words are neither quoted nor escaped: "a b" and "c" print as "[a b c]", just as three words
// would. An empty list gives "[]".
std::string FormatList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  out += ']';
  return out;
}

}  // namespace vira
