/*
 * Splits a service URL into scheme, host, port and base path, and builds site addresses from the
 * parts. ParseURL stores a bracketed host without its brackets and fills in the scheme's port when
 * none is given; SiteOrigin reverses both steps.
 */
#include "client/url.h"

#include <algorithm>

#include "base/encoding.h"

namespace vira::client {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto invalid = [&](std::string_view why) { return Failf("invalid service URL {}: {}", Quote(text), why); };
  std::string_view rest = text;
  URL url;
  if (rest.starts_with("https://")) {
    url.TLS = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return invalid("must start with http:// or https://");
  }
  size_t slash = rest.find('/');
  // With no slash the position is npos, and substr then takes all of the rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) return invalid("must not hold a query or fragment");
  if (authority.find('@') != std::string_view::npos) return invalid("must not hold credentials");
  // The default stands only when no colon follows the host. A bare trailing colon overwrites it
  // with empty text, which the port check refuses.
  url.Port = url.TLS ? "443" : "80";
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed [ in host");
    // For "[::1]:8080" close is 4, so Host becomes "::1" and ":8080" remains for the port.
    url.Host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority[0] != ':') return invalid("unexpected text after the host");
      url.Port = std::string(authority.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    url.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) url.Port = std::string(authority.substr(colon + 1));
  }
  if (url.Host.empty()) return invalid("host is missing");
  // The order matters: std::stoi throws on text that is not a number or does not fit an int. After
  // the digit and length tests it sees at most 99999.
  if (!allDigits(url.Port) || url.Port.size() > 5 || std::stoi(url.Port) > 65535 || std::stoi(url.Port) == 0)
    return invalid("port must be a number from 1 to 65535");
  while (path.ends_with('/')) path.remove_suffix(1);
  url.Path = std::string(path);
  return url;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  // Checks each dotted part, so "127.0.0.1.example" fails at "example", "127..0.1" at its empty
  // part, and "127.1" for having two parts instead of four.
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!allDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::string SiteOrigin(const URL& url) {
  std::string out = url.TLS ? "https://" : "http://";
  // A colon inside Host calls for brackets, which keep it apart from the port separator.
  out += url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
  if (url.Port != (url.TLS ? "443" : "80")) out += ":" + url.Port;
  return out;
}

std::string PreviewURL(std::string_view site, std::string_view id) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site) + "/?vira-preview=" + std::string(id);
}

}  // namespace vira::client
