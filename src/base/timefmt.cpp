#include "base/timefmt.h"

#include <ctime>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"

namespace vira {

namespace {

// Writes value as exactly `width` decimal digits at p; returns the end.
char* PutDigits(char* p, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// The offset from UTC, in seconds, of the local time tm that secs gave.
long UTCOffset(const std::tm& tm, std::time_t secs) {
#ifdef _WIN32
  // Windows' C runtime keeps no offset in tm: the local fields read as UTC,
  // less the instant itself, give it.
  using namespace std::chrono;
  auto local = sys_days(year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                       day(static_cast<unsigned>(tm.tm_mday))}) +
               hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return static_cast<long>(local.time_since_epoch().count() - static_cast<long long>(secs));
#else
  (void)secs;
  return tm.tm_gmtoff;
#endif
}

}  // namespace

// The civil calendar of <chrono> rather than gmtime: Windows' C runtime
// refuses times before 1970.
std::string FormatRFC3339UTC(SystemTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day_start = floor<days>(secs);
  year_month_day ymd(day_start);
  hh_mm_ss hms(secs - day_start);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<SystemTime> ParseRFC3339UTC(std::string_view text) {
  if (text.size() != 20) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd') {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    } else if (text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  auto num = [&](size_t pos, size_t len) { return DigitsValue(text.substr(pos, len)); };
  using namespace std::chrono;
  year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))), day(static_cast<unsigned>(num(8, 2)))};
  int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
}

// Built in place: every log line carries one, and formatting it through
// temporary strings was a measurable share of answering a request.
void AppendRFC3339NanoLocal(std::string& out, SystemTime t) {
  using namespace std::chrono;
  auto secs_tp = floor<seconds>(t);
  long nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs_tp).count());
  std::time_t secs = system_clock::to_time_t(secs_tp);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  char* p = buf;
  long year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    p = fmt::format_to(p, "{:04d}", year);
  } else {
    p = PutDigits(p, year, 4);
  }
  const long fields[] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  const char seps[] = {'-', '-', 'T', ':', ':'};
  for (size_t i = 0; i < std::size(fields); ++i) {
    *p++ = seps[i];
    p = PutDigits(p, fields[i], 2);
  }
  if (nanos != 0) {
    *p++ = '.';
    char* digits = p;
    p = PutDigits(p, nanos, 9);
    while (p > digits && p[-1] == '0') --p;
  }
  long offset = UTCOffset(tm, secs);
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    p = PutDigits(p, a / 3600, 2);
    *p++ = ':';
    p = PutDigits(p, (a / 60) % 60, 2);
  }
  out.append(buf, p);
}

std::string FormatRFC3339NanoLocal(SystemTime t) {
  std::string out;
  AppendRFC3339NanoLocal(out, t);
  return out;
}

}  // namespace vira
