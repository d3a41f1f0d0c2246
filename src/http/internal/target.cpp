/*
 * Reduces a request target to an owned, decoded path and an undecoded query. An absolute http or
 * https target is first cut down to what follows its host, then the text is split at the first
 * "?". Only the path is decoded, and after the split, so "/a%3Fb" keeps its question mark in the
 * path.
 */
#include "http/internal/target.h"

#include "base/strings.h"
#include "http/headers.h"

namespace vira::http::internal {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%4" fails here (0 + 2 >= 2), while "%41" passes (2 < 3) and gives
    // "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  if (target == "*") return Target{"*", ""};
  if (!target.starts_with('/')) {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return std::nullopt;
    std::string_view rest = target.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    if (target.starts_with('?')) {
      // Appended rather than concatenated: g++ 12 warns about "/" + target
      // (-Wrestrict) where nothing overlaps.
      std::string rooted = "/";
      rooted.append(target);
      return ParseTarget(rooted);
    }
  }
  Target t;
  size_t q = target.find('?');
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  auto path = Unescape(target.substr(0, q));
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

}  // namespace vira::http::internal
