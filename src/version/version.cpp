/*
 * Builds the version text from three raw strings. Blank values become "unknown", and the build
 * date goes through trimming, pattern matching and a calendar check before it is printed in one
 * fixed layout. A date that fails either step is shown as given, so bad input never causes an
 * error. The clock time stays in its own offset and is not converted to UTC.
 */
#include "version/version.h"

#include <fmt/format.h>

#include <optional>
#include <regex>

namespace vira::version {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

struct Parsed {
  int year, month, day, hour, minute, second;
  int offset_minutes;  // signed
};

// The month is checked before it indexes kDays. Lower bounds for the time are not needed, since
// the patterns capture digits only. A leap second (60) is refused.
bool ValidDate(int y, int mo, int d, int h, int mi, int s) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table gives February 29 days, and one is taken off outside leap years: 2023 and 1900 get
  // 28, 2024 and 2000 keep 29.
  int max = kDays[mo - 1] - (mo == 2 && !leap ? 1 : 0);
  return d <= max;
}

std::optional<Parsed> ParseForms(const std::string& text) {
  // RFC 3339 with an optional fraction of up to nine digits.
  static const std::regex kRFC3339(
      R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.\d{1,9})?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  // "2026-11-12 12:55:22.123456 +0000 UTC", the fraction optional.
  static const std::regex kGoString(
      R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:\.\d{1,9})? ([+-])(\d{2})(\d{2}) [A-Za-z]+|(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) ([+-])(\d{2})(\d{2}) [A-Za-z]+)");
  std::smatch m;
  // stoi throws on an empty string, so num may be called only for groups that took part in the
  // match.
  auto num = [&](int i) { return std::stoi(m[i].str()); };
  Parsed p{};
  if (std::regex_match(text, m, kRFC3339)) {
    p = {num(1), num(2), num(3), num(4), num(5), num(6), 0};
    // Group 7 is the Z; when it matched, groups 8 to 10 are empty and the offset stays 0.
    if (!m[7].matched) {
      int hh = num(9), mm = num(10);
      if (hh > 23 || mm > 59) return std::nullopt;
      p.offset_minutes = (m[8].str() == "-" ? -1 : 1) * (hh * 60 + mm);
    }
  } else if (std::regex_match(text, m, kGoString)) {
    // Each alternative of the pattern has its own nine groups, so base selects the set to read;
    // base + 6 is the sign.
    int base = m[1].matched ? 1 : 10;
    p = {num(base), num(base + 1), num(base + 2), num(base + 3), num(base + 4), num(base + 5), 0};
    int hh = num(base + 7), mm = num(base + 8);
    if (hh > 23 || mm > 59) return std::nullopt;
    p.offset_minutes = (m[base + 6].str() == "-" ? -1 : 1) * (hh * 60 + mm);
  } else {
    return std::nullopt;
  }
  if (!ValidDate(p.year, p.month, p.day, p.hour, p.minute, p.second)) return std::nullopt;
  return p;
}

}  // namespace

std::string formatBuildDate(std::string_view build_date) {
  std::string text(Trim(build_date));
  if (text.empty()) return "unknown";
  auto parsed = ParseForms(text);
  if (!parsed) return text;
  int off = parsed->offset_minutes;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, then dropped, so that division and remainder both work on a positive
  // number: -0530 is stored as -330 and printed as -05:30. An offset of -00:00 is stored as 0 and
  // comes out as +00:00.
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}{:02d}:{:02d}", parsed->year, parsed->month,
                     parsed->day, parsed->hour, parsed->minute, parsed->second, sign, off / 60, off % 60);
}

std::string Format(std::string_view version, std::string_view commit, std::string_view build_date) {
  auto or_unknown = [](std::string_view s) {
    s = Trim(s);
    return s.empty() ? std::string("unknown") : std::string(s);
  };
  return fmt::format("Version: {}\nCommit: {}\nBuild Time: {}", or_unknown(version), or_unknown(commit),
                     formatBuildDate(build_date));
}

}  // namespace vira::version
