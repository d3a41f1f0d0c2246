#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace vira {

namespace {

std::string FormatFraction(long nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string FormatOffset(long seconds) {
  if (seconds == 0) return "Z";
  char sign = seconds < 0 ? '-' : '+';
  long a = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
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

std::string FormatRFC3339NanoLocal(SystemTime t) {
  using namespace std::chrono;
  auto secs_tp = floor<seconds>(t);
  long nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs_tp).count());
  std::time_t secs = system_clock::to_time_t(secs_tp);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, FormatFraction(nanos), FormatOffset(UTCOffset(tm, secs)));
}

}  // namespace vira
