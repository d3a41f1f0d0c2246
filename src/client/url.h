// The service URL a client command talks to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vira::client {

struct URL {
  bool TLS = false;  // https
  std::string Host;  // a name or an address; IPv6 without brackets
  std::string Port;  // "80" (http) or "443" (https) when the URL names none
  std::string Path;  // the base path without a trailing slash ("" for "/")
};

// Parses "http[s]://host[:port][/path]". Errors: "invalid service URL %q: <why>".
Result<URL> ParseURL(std::string_view text);

// The site's own address when nothing else names it: the service URL's
// scheme, host and port, where the shipped nginx site serves both the API and
// the pages ("https://blog.example"; a port only when it is not the scheme's).
std::string SiteOrigin(const URL& url);

// Where the shipped nginx site shows release id: the site's address with the
// query that selects the release ("https://blog.example/?vira-preview=<id>").
std::string PreviewURL(std::string_view site, std::string_view id);

// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1), where a
// token over plain HTTP never leaves the machine.
bool IsLoopbackHost(std::string_view host);

}  // namespace vira::client
