// Requests through the curl program, run without a shell, and the answers
// read back as status, header fields and JSON envelope.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vira::e2e {

struct CurlResult {
  int exit_code = -1;  // curl's own; 0 when an answer came
  std::string err;     // curl's standard error
  int status = 0;      // of the final answer (interim 1xx answers skipped)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header field, "" when absent; names ignore case.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body as a JSON object; fails the test when it is not one.
  boost::json::object Envelope() const;
  int64_t Code() const;
  std::string Msg() const;
  boost::json::object Data() const;
};

// Runs `curl -q -sS -i <args>` in dir. For HEAD requests pass "-I".
CurlResult Curl(const std::string& dir, const std::vector<std::string>& args);

// The arguments for a bearer token.
std::vector<std::string> Bearer(const std::string& secret);

}  // namespace vira::e2e
