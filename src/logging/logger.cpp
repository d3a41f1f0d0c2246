#include "logging/logger.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <iterator>

#include "base/utf8.h"
#include "platform/fd.h"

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

// Bytes that stand for themselves in a JSON string, looked up in a table:
// every byte of every line passes here.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();
bool isPlain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

// Escapes text that holds no plain byte: controls, quotes, backslashes and
// multi-byte or malformed UTF-8. A plain byte never continues a UTF-8
// sequence, so cutting the text at plain bytes changes no decoding.
void appendEscaped(std::string& out, std::string_view s) {
  ForEachRune(s, [&](std::string_view bytes, char32_t rune) {
    switch (rune) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case 0x2028: out += "\\u2028"; return;
      case 0x2029: out += "\\u2029"; return;
      case kInvalidRune: out += "\xef\xbf\xbd"; return;  // U+FFFD
    }
    if (rune < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else {
      out.append(bytes);
    }
  });
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Nearly every logged text is plain ASCII: its runs are copied whole, and
  // only the rest is decoded (decoding every byte was a fifth of the work of
  // answering a HEAD request).
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && isPlain(s[j])) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    while (j < s.size() && !isPlain(s[j])) ++j;
    appendEscaped(out, s.substr(i, j - i));
    i = j;
  }
  out.push_back('"');
}

void Value::AppendJSON(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity; write them as strings.
          if (std::isfinite(v)) {
            out += fmt::format("{}", v);
          } else {
            AppendJSONString(out, fmt::format("{}", v));
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          fmt::format_to(std::back_inserter(out), "{}", v.count());
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          // Its text has nothing to escape.
          out.push_back('"');
          AppendRFC3339NanoLocal(out, v);
          out.push_back('"');
        } else {
          out += v.text;
        }
      },
      v_);
}

Logger::Logger(Writer& out, std::function<SystemTime()> now) : out_(out), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

namespace {

// The lines held on this thread, and by which logger.
struct ThreadHold {
  const Logger* logger = nullptr;
  std::string lines;
};
thread_local ThreadHold thread_hold;

// Buffers are kept for the next lines, unless one line or burst made them
// larger than lines usually need.
constexpr size_t kKeptBufferBytes = 64 * 1024;

void trim(std::string& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

}  // namespace

void Logger::LogParts(Level level, std::string_view msg, std::initializer_list<std::span<const Attr>> parts) {
  if (level < Level::kInfo) return;
  // A held line goes straight into its thread's lines; any other is built
  // in a buffer the thread keeps.
  thread_local std::string scratch;
  const bool held = thread_hold.logger == this;
  std::string& line = held ? thread_hold.lines : scratch;
  const size_t start = held ? line.size() : 0;
  if (!held) line.clear();
  try {
    line += "{\"time\":\"";
    AppendRFC3339NanoLocal(line, now_());
    line += "\",\"level\":";
    AppendJSONString(line, LevelName(level));
    line += ",\"msg\":";
    AppendJSONString(line, msg);
    for (std::span<const Attr> part : parts) {
      for (const Attr& attr : part) {
        line.push_back(',');
        AppendJSONString(line, attr.key);
        line.push_back(':');
        attr.value.AppendJSON(line);
      }
    }
    line += "}\n";
  } catch (...) {
    line.resize(start);  // no half line is ever written
    throw;
  }
  if (held) return;
  Emit(scratch);
  trim(scratch);
}

Logger::Held::Held(Logger* logger) : logger_(thread_hold.logger ? nullptr : logger) {
  if (logger_) thread_hold.logger = logger_;
}

Logger::Held::~Held() {
  if (!logger_) return;
  thread_hold.logger = nullptr;
  if (!thread_hold.lines.empty()) logger_->Emit(thread_hold.lines);
  trim(thread_hold.lines);
}

void Logger::Emit(std::string_view text) {
  // Lines go out in the order they came, one write at a time. A caller that
  // finds a write under way leaves its line to that writer, which takes
  // every line queued meanwhile in its next write: busy threads never wait
  // for one another's system calls, and a burst of lines costs few writes.
  std::unique_lock lock(mu_);
  pending_ += text;
  if (writing_) return;
  writing_ = true;
  while (!pending_.empty()) {
    batch_.swap(pending_);
    lock.unlock();
    (void)out_.Write(batch_);  // a logger has nowhere to report its own failure
    trim(batch_);
    lock.lock();
  }
  writing_ = false;
  idle_.notify_all();
}

void Logger::Flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !writing_; });
}

Logger::~Logger() { Flush(); }

std::shared_ptr<Logger> NewJSON(Writer& out) { return std::make_shared<Logger>(out); }

std::shared_ptr<Logger> StandardError() {
  static platform::FdWriter standard_error(platform::kStderr);
  static std::shared_ptr<Logger> logger = NewJSON(standard_error);
  return logger;
}

std::shared_ptr<Logger> Discard() {
  static DiscardWriter discard;
  return std::make_shared<Logger>(discard);
}

}  // namespace vira::logging
