/*
 * Runs curl and takes its printed answer apart. Curl asks for the header block in front of the
 * body on one stream, then strips blocks off the front until one is not interim, and what remains
 * is the body. The accessors work on that finished result; Code, Msg and Data each parse the body
 * anew through Envelope, so a bad body fails the test at whichever is called.
 */
#include "curl.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "http/headers.h"
#include "testing/subprocess.h"

namespace vira::e2e {

namespace json = boost::json;

namespace {

// Takes one header block ("HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\n")
// off the front of text into result; false when there is none.
bool TakeHead(std::string& text, CurlResult& result) {
  size_t end = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/") || end == std::string::npos) return false;
  std::string head = text.substr(0, end);
  text.erase(0, end + 4);
  // Each block replaces the fields of the one before, so only the last one's remain.
  result.headers.clear();
  size_t line_end = head.find("\r\n");
  // The three characters after the first space: "HTTP/1.1 200 OK" gives 200. stoi throws if they
  // are not a number.
  result.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The last field has no line end left, as it went with the blank line, so it runs to the end
    // of head and ends the loop.
    std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    size_t value = line.find_first_not_of(' ', colon + 1);
    result.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  return true;
}

}  // namespace

std::string CurlResult::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return v;
  return "";
}

bool CurlResult::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return true;
  return false;
}

json::object CurlResult::Envelope() const {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << body;
  EXPECT_TRUE(v.is_object()) << body;
  // EXPECT does not stop the test, so callers get an empty object and their defaults, such as -1
  // from Code.
  return v.is_object() ? v.as_object() : json::object{};
}

int64_t CurlResult::Code() const {
  json::object e = Envelope();
  return e.contains("code") ? e.at("code").as_int64() : -1;
}

std::string CurlResult::Msg() const {
  json::object e = Envelope();
  return e.contains("msg") ? std::string(e.at("msg").as_string()) : "";
}

json::object CurlResult::Data() const {
  json::object e = Envelope();
  return e.contains("data") && e.at("data").is_object() ? e.at("data").as_object() : json::object{};
}

CurlResult Curl(const std::string& dir, const std::vector<std::string>& args) {
  // curl honours -q, which skips the user's configuration file, only as the first argument.
  std::vector<std::string> all{"-q", "-sS", "-i"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = vira::testing::RunProcess("/usr/bin/curl", all, dir);
  CurlResult result;
  result.exit_code = run.exit_code;
  result.err = run.err;
  std::string text = std::move(run.out);
  // Interim answers (100 Continue) come first, each with a head of its own.
  while (TakeHead(text, result) && result.status >= 100 && result.status < 200) {
  }
  // With no header block at all, status stays 0 and the whole output lands here.
  result.body = std::move(text);
  return result;
}

std::vector<std::string> Bearer(const std::string& secret) { return {"-H", "Authorization: Bearer " + secret}; }

}  // namespace vira::e2e
