// How the database file is named to SQLite and how each connection is set up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vira::database::internal {

struct DSN {
  // "file://" + the percent-encoded absolute path (empty authority).
  std::string uri;
  // Run in this order on every new connection.
  std::vector<std::string> pragmas;
};

DSN sqliteDSN(std::string_view path);

}  // namespace vira::database::internal
