// The structured logger: one JSON object per event, one line each.
//
// Line format: {"time":...,"level":...,"msg":...,<attributes in call order>}
// followed by a line feed. Events below INFO are dropped. Each line is built
// whole and written with one Write call under the logger's lock, so lines
// from concurrent tasks never interleave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/io.h"
#include "base/timefmt.h"

namespace vira::logging {

enum class Level { kDebug, kInfo, kWarn, kError };

// A value already encoded as JSON, written as it is.
struct RawJSON {
  std::string text;
};

// One attribute value: text, integer, boolean, floating point, duration (as
// integer nanoseconds), point in time (RFC 3339 local with nanoseconds), error
// (its message), or raw JSON.
//
// Text is held by reference: an attribute lives for the one call that logs
// it, and copying every text (a request logs a dozen) was a good part of a
// request's allocations. Only an error's message, made on the spot, is kept.
class Value {
 public:
  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(uint64_t{v}) {}
  Value(unsigned long v) : v_(uint64_t{v}) {}
  Value(unsigned long long v) : v_(uint64_t{v}) {}
  Value(double v) : v_(v) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(SystemTime t) : v_(t) {}
  Value(const Error& e) : v_(e.message()) {}
  Value(RawJSON j) : v_(std::move(j)) {}

  // Appends the JSON encoding to out.
  void AppendJSON(std::string& out) const;

 private:
  std::variant<std::string_view, std::string, int64_t, uint64_t, bool, double, std::chrono::nanoseconds, SystemTime,
               RawJSON>
      v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

class Logger {
 public:
  // Writes to `out`, which must outlive the logger. `now` is the clock
  // (replaceable in tests).
  explicit Logger(Writer& out, std::function<SystemTime()> now = nullptr);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    LogAttrs(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // The same, for attributes chosen at run time.
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) { LogParts(level, msg, {attrs}); }
  // The same, for attributes that come in parts, written one part after
  // the other (a caller's own attributes between common ones).
  void LogParts(Level level, std::string_view msg, std::initializer_list<std::span<const Attr>> parts);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

  // Waits until every line logged so far, by any thread, has been written.
  // A line is normally written before Log returns; only while another
  // thread is writing is it left to that thread, or while its thread holds
  // its lines (Hold).
  void Flush();

  // While it lives, the lines this thread logs here are kept and written
  // together when it ends: one write for a quick request's few lines. Only
  // for work that ends in moments, since nothing it logs is seen before.
  // Holds on one thread nest; the outermost writes. Hold(false) holds
  // nothing, for callers that hold only some of the time.
  class Held {
   public:
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class Logger;
    explicit Held(Logger* logger);
    Logger* logger_;  // null when it holds nothing or an outer hold does
  };
  [[nodiscard]] Held Hold(bool hold = true) { return Held(hold ? this : nullptr); }

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Writer& out_;
  // Queues text (whole lines) for writing and writes unless another thread
  // is writing.
  void Emit(std::string_view text);

  std::function<SystemTime()> now_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::string pending_;   // guarded by mu_: lines not yet handed to out_
  bool writing_ = false;  // guarded by mu_: a thread is writing out_
  // The lines being written; only the thread that set writing_ touches it.
  // It and pending_ trade buffers, so a steady flow of lines allocates
  // nothing.
  std::string batch_;
};

// The process's JSON logger on `out`.
std::shared_ptr<Logger> NewJSON(Writer& out);

// The one JSON logger on the process's standard error, for collaborators
// given no logger: one lock for every line the process writes there.
std::shared_ptr<Logger> StandardError();

// A logger that drops everything (for collaborators given no logger).
std::shared_ptr<Logger> Discard();

// Appends s as a JSON string: quotation mark, backslash and control
// characters escaped (\n \r \t, others \u00xx), invalid UTF-8 replaced by
// U+FFFD, U+2028 and U+2029 escaped; "<", ">" and "&" kept as they are.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vira::logging
