// Our dotenv reader. The grammar it accepts, one logical line at a time:
//
//   file       = [UTF-8 byte-order mark] *line   ; LF or CRLF, last ending optional
//   line       = *ws [ "#" *any ]                ; blank line or comment
//              | *ws [ "export" 1*ws ] name *ws "=" *ws value
//   name       = (ALPHA / "_") *(ALPHA / DIGIT / "_")
//   value      = unquoted / single / double
//   unquoted   = the rest of the line, ending before a "#" that follows
//                white space (an inline comment); surrounding white space
//                dropped; it may not begin with a quote
//   single     = "'" *(any but "'") "'"          ; literal, may span lines
//   double     = DQUOTE *(any but DQUOTE or "\" / escape) DQUOTE  ; may span lines
//   escape     = "\" ("n" / "r" / "t" / "\" / DQUOTE / "'" / "$")
//   after a quoted value only white space and an optional "#" comment follow
//
// There is no variable expansion ("$" is literal). A name defined twice keeps
// its last value. NUL bytes, lines without "=", bad names, unterminated quotes
// and unknown escapes are errors naming the line; no line is ever skipped.
#include "config/internal/dotenv.h"

#include <string>

#include "base/encoding.h"

namespace vira::config {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  Result<EnvValues> Parse() {
    EnvValues values;
    while (pos_ < text_.size()) {
      skipBlanks();
      if (atLineEnd()) {
        nextLine();
        continue;
      }
      if (text_[pos_] == '#') {
        skipToLineEnd();
        nextLine();
        continue;
      }
      const int line = line_;
      VIRA_TRY(std::string name, parseName());
      skipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '=') return Failf("line {}: expected \"=\" after {}", line, name);
      ++pos_;
      skipBlanks();
      VIRA_TRY(std::string value, parseValue(line));
      values.insert_or_assign(std::move(name), std::move(value));
      nextLine();
    }
    return values;
  }

 private:
  bool atLineEnd() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }
  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }
  void skipToLineEnd() {
    while (!atLineEnd()) ++pos_;
  }
  // At a line end: step over it.
  void nextLine() {
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
  }

  std::string_view word() const {
    size_t end = pos_;
    while (end < text_.size() && (isAlpha(text_[end]) || isDigit(text_[end]) || text_[end] == '_')) ++end;
    return std::string_view(text_).substr(pos_, end - pos_);
  }

  Result<std::string> parseName() {
    std::string_view name = word();
    // "export NAME=": the word, blanks, then another name.
    if (name == "export" && pos_ + name.size() < text_.size() && isBlank(text_[pos_ + name.size()])) {
      pos_ += name.size();
      skipBlanks();
      name = word();
    }
    if (name.empty() || isDigit(name.front())) {
      size_t end = pos_;
      while (end < text_.size() && text_[end] != '\n' && text_[end] != '=' && !isBlank(text_[end])) ++end;
      return Failf("line {}: invalid variable name {}", line_, Quote(std::string_view(text_).substr(pos_, end - pos_)));
    }
    pos_ += name.size();
    if (pos_ < text_.size() && !isBlank(text_[pos_]) && text_[pos_] != '=' && text_[pos_] != '\n') {
      size_t end = pos_;
      while (end < text_.size() && text_[end] != '\n' && text_[end] != '=' && !isBlank(text_[end])) ++end;
      return Failf("line {}: invalid variable name {}", line_,
                   Quote(std::string_view(text_).substr(pos_ - name.size(), end - pos_ + name.size())));
    }
    if (pos_ >= text_.size() || text_[pos_] == '\n') return Failf("line {}: expected \"=\" after {}", line_, name);
    return std::string(name);
  }

  Result<std::string> parseValue(int line) {
    if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) return parseQuoted(line);
    size_t start = pos_;
    size_t end = pos_;
    while (end < text_.size() && text_[end] != '\n') {
      if (text_[end] == '#' && end > start && isBlank(text_[end - 1])) break;
      if (text_[end] == '#' && end == start && start > 0 && isBlank(text_[start - 1])) break;
      ++end;
    }
    std::string_view value = std::string_view(text_).substr(start, end - start);
    while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
    pos_ = end;
    skipToLineEnd();
    return std::string(value);
  }

  Result<std::string> parseQuoted(int line) {
    const char quote = text_[pos_++];
    std::string value;
    for (;;) {
      if (pos_ >= text_.size()) return Failf("line {}: unterminated quoted value", line);
      char c = text_[pos_++];
      if (c == '\n') ++line_;
      if (c == quote) break;
      if (quote == '"' && c == '\\') {
        if (pos_ >= text_.size()) return Failf("line {}: unterminated quoted value", line);
        char e = text_[pos_++];
        switch (e) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '\\':
          case '"':
          case '\'':
          case '$': value += e; break;
          default: return Failf("line {}: unknown escape {} in quoted value", line_, Quote(std::string{'\\', e}));
        }
        continue;
      }
      value += c;
    }
    skipBlanks();
    if (!atLineEnd() && text_[pos_] != '#') return Failf("line {}: unexpected text after quoted value", line_);
    skipToLineEnd();
    return value;
  }

  std::string text_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<EnvValues> ParseDotenv(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string text;
  text.reserve(content.size());
  int line = 1;
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '\0') return Failf("line {}: NUL byte", line);
    if (c == '\n') ++line;
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;  // CRLF -> LF
    text += c;
  }
  return Parser(std::move(text)).Parse();
}

}  // namespace vira::config
