#include "database/internal/dsn.h"

#include <fmt/format.h>

namespace vira::database::internal {

namespace {

bool Unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

DSN sqliteDSN(std::string_view path) {
  std::string p(path);
#ifdef _WIN32
  // Only here is the backslash a separator; elsewhere it is an ordinary byte
  // of a file name and is percent-encoded like any other.
  for (char& c : p)
    if (c == '\\') c = '/';
#endif
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  std::string uri = "file://";
  for (unsigned char c : p) {
    if (Unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return DSN{std::move(uri), {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = 1", "PRAGMA journal_mode = WAL"}};
}

}  // namespace vira::database::internal
