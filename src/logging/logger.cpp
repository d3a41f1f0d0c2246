#include "logging/logger.h"

#include <fmt/format.h>

#include <cmath>

#include "base/utf8.h"

namespace vira::logging {

namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidUTF8SequenceLength(s.substr(i));
      if (n == 0) {
        out += "\xef\xbf\xbd";  // U+FFFD
        ++i;
        continue;
      }
      char32_t cp = DecodeUTF8(s.substr(i), n);
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Value::AppendJSON(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity; write them as strings.
          if (std::isfinite(v)) {
            out += fmt::format("{}", v);
          } else {
            AppendJSONString(out, fmt::format("{}", v));
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += fmt::format("{}", v.count());
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          AppendJSONString(out, FormatRFC3339NanoLocal(v));
        } else {
          out += v.text;
        }
      },
      v_);
}

Logger::Logger(Writer& out, std::function<SystemTime()> now) : out_(out), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  std::string line = "{\"time\":";
  AppendJSONString(line, FormatRFC3339NanoLocal(now_()));
  line += ",\"level\":";
  AppendJSONString(line, LevelName(level));
  line += ",\"msg\":";
  AppendJSONString(line, msg);
  for (const Attr& attr : attrs) {
    line.push_back(',');
    AppendJSONString(line, attr.key);
    line.push_back(':');
    attr.value.AppendJSON(line);
  }
  line += "}\n";
  std::lock_guard lock(mu_);
  (void)out_.Write(line);  // a logger has nowhere to report its own failure
}

std::shared_ptr<Logger> NewJSON(Writer& out) { return std::make_shared<Logger>(out); }

std::shared_ptr<Logger> Discard() {
  static DiscardWriter discard;
  return std::make_shared<Logger>(discard);
}

}  // namespace vira::logging
