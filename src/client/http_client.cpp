#include "client/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "base/hash_copy.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr uint64_t kMaxAnswerBytes = uint64_t{64} << 20;

// Writes to the socket, failing with the request's words.
class SocketWriter final : public Writer {
 public:
  explicit SocketWriter(tcp::socket& socket) : socket_(socket) {}
  Result<void> Write(std::string_view data) override {
    beast::error_code ec;
    net::write(socket_, net::buffer(data.data(), data.size()), ec);
    if (ec) return Failf("send: {}", ec.message());
    sent_ = true;
    return Ok();
  }
  bool sent() const { return sent_; }

 private:
  tcp::socket& socket_;
  bool sent_ = false;
};

}  // namespace

struct Connection::Impl {
  URL url;
  std::string token;
  net::io_context io;
  std::optional<tcp::socket> socket;
  beast::flat_buffer buffer;

  Result<void> connect() {
    socket.reset();
    buffer.clear();
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(url.Host, url.Port, ec);
    if (ec) return Failf("connect {}:{}: {}", url.Host, url.Port, ec.message());
    socket.emplace(io);
    net::connect(*socket, endpoints, ec);
    if (ec) {
      socket.reset();
      return Failf("connect {}:{}: {}", url.Host, url.Port, ec.message());
    }
    socket->set_option(tcp::no_delay(true), ec);
    return Ok();
  }

  // One attempt; *sent tells whether any byte of the request left.
  Result<Response> attempt(const Context& ctx, const Request& request, bool* sent) {
    *sent = false;
    std::string target = url.Path + request.Path;
    http::request<http::empty_body> head;
    head.method_string(request.Method);
    head.target(target);
    head.version(11);
    head.set(http::field::host, url.Host + ":" + url.Port);
    head.set(http::field::user_agent, "vira");
    if (!token.empty()) head.set(http::field::authorization, "Bearer " + token);
    if (!request.ContentType.empty()) head.set(http::field::content_type, request.ContentType);
    int64_t length = 0;
    for (const BodyPiece& piece : request.Body) length += piece.Length();
    if (length > 0 || request.Method == "PUT" || request.Method == "POST") head.content_length(length);
    head.keep_alive(true);

    beast::error_code ec;
    http::request_serializer<http::empty_body> serializer(head);
    http::write_header(*socket, serializer, ec);
    if (ec) return Failf("{} {}: send: {}", request.Method, target, ec.message());
    *sent = true;

    SocketWriter writer(*socket);
    for (const BodyPiece& piece : request.Body) {
      VIRA_CHECK(ctx.Check());
      if (piece.File.empty()) {
        auto wrote = writer.Write(piece.Text);
        if (!wrote) return Failf("{} {}: {}", request.Method, target, wrote.error());
        continue;
      }
      VIRA_TRY(platform::UniqueFd fd, platform::OpenRead(piece.File));
      platform::FdReader reader(fd.get());
      auto copied = HashCopy(ctx, reader, &writer);
      if (!copied) return Failf("{} {}: {}", request.Method, target, copied.error());
      if (copied->size != piece.Size) return Failf("read {}: file changed size while sent", piece.File);
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    parser.skip(request.Method == "HEAD");
    http::read(*socket, buffer, parser, ec);
    if (ec) return Failf("{} {}: read answer: {}", request.Method, target, ec.message());
    Response response;
    response.Status = static_cast<int>(parser.get().result_int());
    response.Body = std::move(parser.get().body());
    if (!parser.get().keep_alive()) socket.reset();
    return response;
  }
};

Connection::Connection(URL url, std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->url = std::move(url);
  impl_->token = std::move(token);
}

Connection::~Connection() = default;

Result<Response> Connection::Send(const Context& ctx, const Request& request) {
  VIRA_CHECK(ctx.Check());
  bool reused = impl_->socket.has_value();
  if (!reused) VIRA_CHECK(impl_->connect());
  bool sent = false;
  auto response = impl_->attempt(ctx, request, &sent);
  if (response || !reused) {
    if (!response) impl_->socket.reset();
    return response;
  }
  // The service may have closed an idle connection just as it was reused.
  // A publish or an activation that may have reached it is not repeated;
  // reads and asset uploads (the same bytes under the same key) are.
  if (sent && request.Method == "POST") {
    impl_->socket.reset();
    return response;
  }
  VIRA_CHECK(impl_->connect());
  response = impl_->attempt(ctx, request, &sent);
  if (!response) impl_->socket.reset();
  return response;
}

}  // namespace vira::client
