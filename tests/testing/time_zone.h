// A time zone for the scope of a test.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vira::testing {

// Sets TZ (a zone name, or a POSIX rule such as "EST5" that needs no zone
// database) for the scope, restoring the old value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(zone);
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (old_) {
      set(old_->c_str());
    } else {
      unset();
    }
    ::tzset();
  }

 private:
#ifdef _WIN32
  // The C runtime's own environment, which its tzset reads; an empty value
  // removes the variable.
  static void set(const char* zone) { ::_putenv_s("TZ", zone); }
  static void unset() { ::_putenv_s("TZ", ""); }
#else
  static void set(const char* zone) { ::setenv("TZ", zone, 1); }
  static void unset() { ::unsetenv("TZ"); }
#endif

  std::optional<std::string> old_;
};

}  // namespace vira::testing
