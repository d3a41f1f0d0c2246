/*
 * Runs a real server on a thread of its own and reads its answers from a plain socket. Received
 * bytes go through Fill into buffered_, and ReadResponse cuts off only the part it has parsed, so
 * the start of a following response waits there for the next call. WaitClosed and PeerClosed look
 * at the same buffer first, since leftover bytes mean the server sent more than the test has read.
 */
#include "test_util.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/strings.h"
#include "base/syserror.h"
#include "http/headers.h"
#include "platform/socket.h"
#include "testing/tcp.h"

namespace vira::http::testing {

TestServer::TestServer(HandlerFunc::Func handler, ServerOptions options) {
  options.handler = std::make_shared<HandlerFunc>(std::move(handler));
  // Replaces any error_log the caller set. The lock lets log() copy the lines while server threads
  // add more.
  options.error_log = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    log_.emplace_back(line);
  };
  server_ = std::make_unique<Server>(std::move(options));
  // Listening before the thread starts fixes addr_, with the port really chosen, before the
  // constructor returns.
  auto addr = server_->Listen("127.0.0.1:0");
  if (!addr) throw std::runtime_error(addr.error().message());
  addr_ = *addr;
  serve_thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
}

TestServer::~TestServer() {
  // Close comes before the join, which waits for Serve to return. WaitServe may have joined
  // already.
  server_->Close();
  if (serve_thread_.joinable()) serve_thread_.join();
}

Result<void> TestServer::WaitServe() {
  if (serve_thread_.joinable()) serve_thread_.join();
  // The thread fills serve_result_ before it ends, so the join makes this read safe and later
  // calls give the same result.
  return *serve_result_;
}

std::vector<std::string> TestServer::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return v;
  return "";
}

bool RawResponse::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return true;
  return false;
}

RawConn::RawConn(const std::string& addr) : fd_(vira::testing::ConnectTCP(addr)) {}

RawConn::~RawConn() = default;

bool RawConn::Send(std::string_view data) { return platform::SendAll(fd(), {data}).has_value(); }

void RawConn::CloseWrite() { platform::ShutdownSocket(fd(), platform::Shutdown::kWrite); }

bool RawConn::Fill() {
  char buf[65536];
  auto n = platform::Receive(fd(), buf);
  if (!n || *n == 0) return false;
  buffered_.append(buf, *n);
  return true;
}

bool RawConn::WaitClosed() {
  if (!buffered_.empty()) return false;
  char c;
  auto n = platform::Receive(fd(), {&c, 1});
  // A reset counts as closed, but another error, such as a timeout, does not.
  return n ? *n == 0 : IsErrno(n.error(), ECONNRESET);
}

bool RawConn::PeerClosed() { return buffered_.empty() && vira::testing::PeerClosed(fd()); }

std::optional<RawResponse> RawConn::ReadResponse(bool head) {
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return std::nullopt;
  std::string head_text = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);

  RawResponse r;
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 " is nine characters, so the three digits start at index 9.
  r.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    // The last header has no CRLF left in head_text, so it runs to the end and finishes the loop.
    std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }

  // These answers have no body even if they carry a Content-Length; waiting for one would stall.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t eol;
      while ((eol = buffered_.find("\r\n")) == std::string::npos)
        if (!Fill()) return std::nullopt;
      // Chunk sizes are hexadecimal: "1a" means 26 bytes.
      size_t size = std::stoul(buffered_.substr(0, eol), nullptr, 16);
      buffered_.erase(0, eol + 2);
      // The extra two bytes are the CRLF after the chunk's data.
      while (buffered_.size() < size + 2)
        if (!Fill()) return std::nullopt;
      r.body += buffered_.substr(0, size);
      buffered_.erase(0, size + 2);
      if (size == 0) return r;
    }
  }
  if (r.HasHeader("Content-Length")) {
    size_t size = std::stoul(r.Header("Content-Length"));
    while (buffered_.size() < size)
      if (!Fill()) return std::nullopt;
    r.body = buffered_.substr(0, size);
    buffered_.erase(0, size);
    return r;
  }
  // With neither kind of framing, the body lasts until the connection ends.
  while (Fill()) {
  }
  r.body = std::move(buffered_);
  buffered_.clear();
  return r;
}

}  // namespace vira::http::testing
